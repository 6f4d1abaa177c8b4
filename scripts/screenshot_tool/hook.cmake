# Lets scripts/screenshots.sh build the screenshot tool without touching the project's CMake
# files: passed as CMAKE_PROJECT_kalvido_INCLUDE, it defines the tool's target once the
# top-level CMakeLists.txt has defined every library. (EVAL bakes the path in now, since a
# deferred call would read the variable too late.)
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${CMAKE_CURRENT_LIST_DIR}/targets.cmake]])")
