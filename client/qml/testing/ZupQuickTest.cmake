# zup_quick_test(name SOURCE_DIR dir LIBS libs... LABELS labels [SMOKE file.qml])
# A Qt Quick Test program over the tst_*.qml files of SOURCE_DIR, run on a display of its own (scripts/xvfb-test) with
# the OpenGL RHI on Mesa's llvmpipe, with the shader effects the client leaves out on such a
# CPU rasterizer kept on (ZUP_EFFECTS=1), so the tests draw them. Screenshots go to
# <build>/screenshots/<name>/. With SMOKE, that one file also runs under the software scene
# graph (no shader effects).
function(zup_quick_test name)
  cmake_parse_arguments(P "" "SOURCE_DIR;SMOKE" "LIBS;LABELS" ${ARGN})
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest Quick QuickControls2)
  add_executable(${name}_test ${ZUP_ROOT}/client/qml/testing/quick_test_main.cpp
                              ${ZUP_ROOT}/client/qml/testing/screens.h)
  target_include_directories(${name}_test PRIVATE ${ZUP_ROOT})
  target_link_libraries(${name}_test PRIVATE ${P_LIBS} zup_theme zup_l10n Qt6::QuickTest Qt6::Quick Qt6::QuickControls2)
  set(env "ZUP_SOURCE_DIR=${ZUP_ROOT};ZUP_BINARY_DIR=${CMAKE_BINARY_DIR};ZUP_SCREENSHOT_LABEL=${name};LSAN_OPTIONS=suppressions=${ZUP_ROOT}/client/qml/testing/lsan.supp"
          "QT_QPA_PLATFORM=xcb;QSG_RHI_BACKEND=opengl;LIBGL_ALWAYS_SOFTWARE=1;QT_QUICK_CONTROLS_STYLE=Material;ZUP_EFFECTS=1")
  add_test(NAME ${name}
    COMMAND ${ZUP_ROOT}/scripts/xvfb-test $<TARGET_FILE:${name}_test> -input ${P_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}" TIMEOUT 900 ENVIRONMENT "${env}")
  if(P_SMOKE)
    add_test(NAME ${name}_software
      COMMAND ${ZUP_ROOT}/scripts/xvfb-test $<TARGET_FILE:${name}_test>
              -input ${P_SOURCE_DIR}/${P_SMOKE})
    # The software adaptation's kept textures are suppressed by the Qt functions that made
    # them, which only the slow unwinder sees through Qt's frames.
    set_tests_properties(${name}_software PROPERTIES LABELS "${P_LABELS}" TIMEOUT 300
      ENVIRONMENT "${env};QT_QUICK_BACKEND=software;ZUP_SCREENSHOT_LABEL=${name}_software;LSAN_OPTIONS=suppressions=${ZUP_ROOT}/client/qml/testing/lsan.supp:fast_unwind_on_malloc=0")
  endif()
endfunction()

# The leak suppressions of the client's tests and fuzz targets hide no leak of the program
# itself: a probe that leaks where a Qt program does must have each leak reported.
if(ZUP_SANITIZE AND BUILD_TESTING AND NOT TARGET zup_lsan_probe)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
  add_executable(zup_lsan_probe ${ZUP_ROOT}/client/qml/testing/lsan_probe.cpp)
  target_link_libraries(zup_lsan_probe PRIVATE Qt6::Core)
  add_test(NAME zup_lsan_suppressions
    COMMAND sh ${ZUP_ROOT}/client/qml/testing/lsan_probe_test.sh $<TARGET_FILE:zup_lsan_probe>
            ${ZUP_ROOT}/client/qml/testing/lsan.supp)
  set_tests_properties(zup_lsan_suppressions PROPERTIES LABELS "leftovers" TIMEOUT 60)
endif()
