# CPack pre-build script: strips the staged program as dh_strip does, which
# also drops the .comment and .note sections that plain `strip` keeps.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/OrvaneLocalHTTPServer")
list(FILTER programs INCLUDE REGEX "/bin/OrvaneLocalHTTPServer$")
if(NOT programs)
  message(FATAL_ERROR "strip.cmake: no OrvaneLocalHTTPServer under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program ${programs})
  execute_process(
    COMMAND "${CPACK_ORVANE_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip.cmake: ${CPACK_ORVANE_STRIP} failed on ${program}")
  endif()
endforeach()
