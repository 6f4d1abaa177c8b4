# Lets scripts/screenshots_app.sh build its tool without touching the project's CMake files:
# passed as CMAKE_PROJECT_kalvido_INCLUDE, it defines the tool's target (and the screens
# tool's, so one build folder serves both scripts) once the top-level CMakeLists.txt has
# defined every library.
include(${CMAKE_CURRENT_LIST_DIR}/../screenshot_tool/hook.cmake)
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${CMAKE_CURRENT_LIST_DIR}/targets.cmake]])")
