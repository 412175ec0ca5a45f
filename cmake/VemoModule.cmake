# vemo_module(NAME SOURCES ... DEPS ...): one static, position-independent library per
# module, public headers under include/, our own symbols hidden so that only the C exports
# leave libvemo_ffi.so.
function(vemo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  vemo_warnings(${name})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(vemo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# vemo_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(vemo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} vemo_test_support GTest::gtest GTest::gtest_main)
  vemo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VEMO_REFERENCE_DIR=${VEMO_REFERENCE_DIR}")
endfunction()
