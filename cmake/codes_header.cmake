# vumo_write_codes_header(DEF HEADER): writes HEADER, the C constants of the
# return codes in DEF (dqapi/errors.def): DQ_ and the code's name in upper
# snake case without its k (kNoQueue -> DQ_NO_QUEUE), with its meaning. Runs
# at configure time; a change to DEF makes the build configure again.
function(vumo_write_codes_header def header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(STRINGS ${def} lines REGEX "^DQ_ERROR\\(")
  set(body "")
  set(last "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^DQ_ERROR\\(k([A-Za-z0-9]+), *([0-9]+), *\"([^\"]*)\"")
      message(FATAL_ERROR "${def}: cannot read the code line: ${line}")
    endif()
    set(number ${CMAKE_MATCH_2})
    set(meaning "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" name "${CMAKE_MATCH_1}")
    string(TOUPPER "DQ_${name}" name)
    string(LENGTH "${name} ${number}" width)
    math(EXPR pad "30 - ${width}")
    if(pad LESS 1)
      set(pad 1)
    endif()
    string(REPEAT " " ${pad} blanks)
    string(APPEND body "#define ${name} ${number}${blanks}/* ${meaning} */\n")
    set(last ${number})
  endforeach()
  if(last STREQUAL "")
    message(FATAL_ERROR "${def}: no codes found")
  endif()
  set(text [[
/*
** The return codes of the data queue API, one constant per code of the
** engine's code list, with its meaning. Written by the build from
** dqapi/errors.def; included by dqapi.h. A released code keeps its number
** and meaning forever; DqCodeName and DqCodeMeaning (admin.h) give the texts.
*/
#ifndef DQAPI_CODES_H
#define DQAPI_CODES_H

@body@
#define DQ_LAST_CODE @last@                /* the highest code defined */

#endif /* DQAPI_CODES_H */
]])
  string(CONFIGURE "${text}" text @ONLY)
  file(CONFIGURE OUTPUT ${header} CONTENT "${text}" @ONLY)
endfunction()
