# cmake -DREADME=<file> -DEXAMPLE=<file> -P check_quote.cmake: fails unless README holds EXAMPLE
# verbatim.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "${example}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} does not quote ${EXAMPLE} as it is")
endif()
