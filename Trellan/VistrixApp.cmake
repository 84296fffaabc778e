# The Vistrix desktop application: its window, workspace and canvas, on top of
# the engine library. Included by this directory's CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# Everything but main() is a library so that the tests link the same code.
# The shell's windows and services (settings window, console window, the
# auxiliary windows, About, software update) are picked up by name.
set(VISTRIX_SHELL_PATTERNS AuxiliaryWindows SoftwareUpdater SettingsWindow CommandConsoleWindow AboutWindow AppShell)
set(VISTRIX_SHELL_SOURCES)
foreach(pattern ${VISTRIX_SHELL_PATTERNS})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern}*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${pattern}*.h)
  list(APPEND VISTRIX_SHELL_SOURCES ${found})
endforeach()
add_library(vistrix_app STATIC
  ${VISTRIX_SHELL_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/Workspace.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Workspace.h
  ${CMAKE_CURRENT_SOURCE_DIR}/KeyboardCommands.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/KeyboardCommands.h
  ${CMAKE_CURRENT_SOURCE_DIR}/CodecPanelView.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/CodecPanelView.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ComparisonCanvas.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ComparisonCanvas.h
  ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.h)
target_include_directories(vistrix_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vistrix_app PUBLIC vistrix_engine Qt6::Widgets)
# The version the About window shows.
target_compile_definitions(vistrix_app PUBLIC VISTRIX_VERSION="${PROJECT_VERSION}")
target_precompile_headers(vistrix_app PRIVATE ${VISTRIX_WIDGETS_PCH})

add_executable(Vistrix ${CMAKE_CURRENT_SOURCE_DIR}/VistrixApp.cpp)
target_link_libraries(Vistrix PRIVATE vistrix_app)
set_target_properties(Vistrix PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(Vistrix vistrix_helpers)

# Headless tests of the workspace and the window (offscreen platform). They
# live in tests/app so that the engine's test glob does not pick them up.
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB VISTRIX_APP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/*_test.cpp)
add_executable(vistrix_app_tests ${VISTRIX_APP_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/app_test_main.cpp)
target_link_libraries(vistrix_app_tests PRIVATE vistrix_app GTest::gtest)
target_precompile_headers(vistrix_app_tests PRIVATE ${VISTRIX_WIDGETS_PCH} <gtest/gtest.h>)
set_target_properties(vistrix_app_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(vistrix_app_tests vistrix_helpers)
gtest_discover_tests(vistrix_app_tests
  DISCOVERY_TIMEOUT 60
  DISCOVERY_EXTRA_ARGS ""
  PROPERTIES TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The end-to-end tests open the project's test images and also start the
# built executable itself.
target_compile_definitions(vistrix_app_tests PRIVATE
  VISTRIX_TEST_IMAGES="${CMAKE_CURRENT_SOURCE_DIR}/../tests/data"
  VISTRIX_EXECUTABLE="$<TARGET_FILE:Vistrix>")
add_dependencies(vistrix_app_tests Vistrix)
