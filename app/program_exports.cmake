# Writes the linker's dynamic list of the program: every name in the dynamic symbol table of
# each module that binds to the program, defined there or not. The program exports a listed
# name only where it defines it, so a module binds to the program's copy of whatever it needs,
# as it would if the program exported everything, and the program carries no table of the
# thousand names that no module looks up.
# Run as: cmake -DNM=nm -DMODULES="a.so|b.so" -DOUT=file -P program_exports.cmake
string(REPLACE "|" ";" _modules "${MODULES}")
set(_names)
foreach(_module ${_modules})
  execute_process(COMMAND ${NM} -D --format=posix ${_module}
                  OUTPUT_VARIABLE _table RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${NM} could not read the symbols of ${_module}")
  endif()
  string(REPLACE "\n" ";" _lines "${_table}")
  foreach(_line ${_lines})
    # "name[@version] type [value size]"; a name never holds a blank. A versioned name is
    # a library's, which the program does not define.
    if(_line MATCHES "^([^ @]+) [A-Za-z]")
      list(APPEND _names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _names)
list(SORT _names)
set(_text "{\n")
foreach(_name ${_names})
  string(APPEND _text "  \"${_name}\";\n")
endforeach()
string(APPEND _text "};\n")
# Written only when it changes, so that the program is linked again only then.
file(CONFIGURE OUTPUT ${OUT} CONTENT "${_text}" @ONLY)
