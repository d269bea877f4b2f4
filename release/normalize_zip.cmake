# Run by CPack once it has made the zip (CPACK_POST_BUILD_SCRIPTS): rewrites
# it with one time for every file, so that the bundle carries no time of the
# build: SOURCE_DATE_EPOCH when set, else the time of the source's last
# commit, else a fixed date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CPACK_FLEX_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch 1767225600) # 2026-01-01 00:00 UTC
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()
foreach(zip ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND "${CPACK_FLEX_PYTHON}" "${CPACK_FLEX_NORMALIZE_ZIP}" "${zip}" "${epoch}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not normalize ${zip}")
  endif()
endforeach()
