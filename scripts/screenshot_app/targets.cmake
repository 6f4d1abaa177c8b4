# The live-window screenshot tool's target; included at the end of the top-level CMakeLists.txt
# through hook.cmake. Needs the loopback fake service of the tests.
if(TARGET kalvido_test_support)
  add_executable(kalvido-app-screenshots ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(kalvido-app-screenshots PRIVATE kalvido_interface kalvido_test_support)
  target_compile_definitions(kalvido-app-screenshots PRIVATE
    KALVIDO_ICON_DIR="${PROJECT_SOURCE_DIR}/src/interface/gui"
    KALVIDO_SERVER_PROGRAM="$<$<TARGET_EXISTS:kalvido-server>:$<TARGET_FILE:kalvido-server>>")
  if(TARGET kalvido-server)
    add_dependencies(kalvido-app-screenshots kalvido-server)
  endif()
  set_target_properties(kalvido-app-screenshots PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/screenshot_app)
endif()
