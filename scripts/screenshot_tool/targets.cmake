# The screenshot tool's target; included from this folder's CMakeLists.txt or, through
# hook.cmake, at the end of the top-level one.
add_executable(kalvido-screenshots ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(kalvido-screenshots PRIVATE kalvido_interface)
target_compile_definitions(kalvido-screenshots PRIVATE
  KALVIDO_ICON_DIR="${PROJECT_SOURCE_DIR}/src/interface/gui")
set_target_properties(kalvido-screenshots PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/screenshot_tool)
