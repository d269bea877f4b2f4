# cmake -DOUT=FILE -P sha256sums.cmake BINARY...
# Writes the checksums of the binaries in the format of sha256sum, by bare
# file name, so that "sha256sum -c SHA256SUMS" works in the unpacked bundle.
set(text "")
# The binaries follow the script's name.
set(first 0)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
  endif()
endforeach()
if(first EQUAL 0 OR first GREATER last)
  message(FATAL_ERROR "usage: cmake -DOUT=FILE -P sha256sums.cmake BINARY...")
endif()
foreach(i RANGE ${first} ${last})
  set(path "${CMAKE_ARGV${i}}")
  file(SHA256 "${path}" sum)
  get_filename_component(name "${path}" NAME)
  string(APPEND text "${sum}  ${name}\n")
endforeach()
file(WRITE "${OUT}" "${text}")
