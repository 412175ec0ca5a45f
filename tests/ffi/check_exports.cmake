# The library exports the vemo_* functions and Oniguruma's C interface, no C++ symbol, and none
# of Oniguruma's GNU-compatible functions that would take the place of glibc's.
execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
foreach(name vemo_last_error vemo_is_local_path vemo_model_cache_dir onig_new onig_search
             onig_free onig_region_new onigenc_strlen OnigEncodingUTF8 OnigDefaultSyntax
             OnigSyntaxRuby OnigDefaultCaseFoldFlag)
  if(NOT symbols MATCHES "[ \n]${name}\n")
    message(FATAL_ERROR "missing export ${name}")
  endif()
endforeach()
string(REGEX MATCHALL "[^ \n]+\n" names "${symbols}")
foreach(line IN LISTS names)
  string(STRIP "${line}" name)
  if(NOT name MATCHES "^(vemo_|onig_|onigenc_|Onig)")
    message(FATAL_ERROR "unexpected export ${name}")
  endif()
endforeach()
message(STATUS "exports ok")
