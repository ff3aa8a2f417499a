# Writes a document of the packages with the version put in, compressed as Debian wants its
# documentation and manual pages: `gzip -9n`, which leaves out the name and the time, so that
# the same source gives the same bytes.
# Usage: cmake -DIN=FILE -DOUT=FILE.gz -DVERSION=2.5.440 -DVERSION_TEXT="2.5 (Build 440)"
#        -P gzip_doc.cmake
file(READ "${IN}" _text)
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" _text "${_text}")
string(REPLACE "@TPWS_VERSION_TEXT@" "${VERSION_TEXT}" _text "${_text}")
string(REGEX REPLACE "\\.gz$" "" _plain "${OUT}")
file(WRITE "${_plain}" "${_text}")
execute_process(COMMAND gzip -9nf "${_plain}" RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "gzip -9n ${_plain} failed")
endif()
