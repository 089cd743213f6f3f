# The price history's file is defined once, in python/korvantis_history/
# contract.json: the report reads it at run time, and this step turns it into
# runtime/history_contract.hpp, constexpr values the module writes with.

# `text` as a C++ string literal: printable ASCII as it is, every other byte
# (and the quote and the backslash) as a three-digit octal escape, which unlike
# a hex escape never runs on into the character after it.
function(cxx_literal out text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" length)
  set(literal "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR code "0x${byte}")
    if(code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 34 AND NOT code EQUAL 92)
      string(ASCII ${code} character)
      string(APPEND literal "${character}")
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "${code} / 8 % 8")
      math(EXPR low "${code} % 8")
      string(APPEND literal "\\${high}${middle}${low}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  set(${out} "\"${literal}\"" PARENT_SCOPE)
endfunction()

# `name` as a constant: a char array of the contract's text at `path`.
function(contract_text out json name)
  string(JSON value GET "${json}" ${ARGN})
  cxx_literal(literal "${value}")
  set(${out} "${${out}}inline constexpr char ${name}[] = ${literal};\n" PARENT_SCOPE)
endfunction()

# The first line of a file of the columns at `path` in the contract, as a
# C++ string literal.
function(header_line out json)
  string(JSON mark GET "${json}" byte_order_mark)
  string(JSON line_end GET "${json}" line_end)
  string(JSON count LENGTH "${json}" ${ARGN})
  math(EXPR last "${count} - 1")
  set(line "")
  foreach(index RANGE ${last})
    string(JSON column GET "${json}" ${ARGN} ${index})
    if(index GREATER 0)
      string(APPEND line ",")
    endif()
    string(APPEND line "${column}")
  endforeach()
  cxx_literal(literal "${mark}${line}${line_end}")
  set(${out} "${literal}" PARENT_SCOPE)
endfunction()

function(generate_history_contract source header)
  file(READ "${source}" json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  set(constants "")
  contract_text(constants "${json}" kFileName file_name)
  contract_text(constants "${json}" kTimeFormat time_format)
  contract_text(constants "${json}" kLineEnd line_end)
  contract_text(constants "${json}" kFormulaGuard formula_guard)
  contract_text(constants "${json}" kCycleStampFormat cycle_stamp_format)
  contract_text(constants "${json}" kLiveSuffix live_suffix)
  contract_text(constants "${json}" kDryRunSuffix dry_run_suffix)
  contract_text(constants "${json}" kSetting setting)
  contract_text(constants "${json}" kSettingOff setting_off)
  contract_text(constants "${json}" kWasSeparator was_separator)

  # The first line: the byte-order mark, the column names and the line end;
  # and the first lines of the earlier headers.
  header_line(literal "${json}" columns)
  string(JSON count LENGTH "${json}" columns)
  string(APPEND constants "inline constexpr char kHeaderLine[] = ${literal};\n")
  string(APPEND constants "inline constexpr int kColumns = ${count};\n")
  set(earlier "")
  string(JSON count LENGTH "${json}" earlier_columns)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    header_line(literal "${json}" earlier_columns ${index})
    string(APPEND earlier "${literal}, ")
  endforeach()
  string(APPEND constants "inline constexpr const char* kEarlierHeaderLines[] = {${earlier}};\n")

  set(starts "")
  string(JSON count LENGTH "${json}" formula_starts)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON start GET "${json}" formula_starts ${index})
    cxx_literal(literal "${start}")
    string(APPEND starts "${literal}, ")
  endforeach()
  string(APPEND constants "inline constexpr const char* kFormulaStarts[] = {${starts}};\n")

  set(outcomes "")
  string(JSON count LENGTH "${json}" outcomes)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON key MEMBER "${json}" outcomes ${index})
    string(JSON word GET "${json}" outcomes ${key})
    cxx_literal(literal "${word}")
    string(APPEND outcomes "inline constexpr char ${key}[] = ${literal};\n")
  endforeach()

  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
// Made by CMake from python/korvantis_history/contract.json, which the report
// reads too: the price history's file name, first line, words and rules.
#pragma once

namespace korvantis::history_contract {

@constants@
// The outcome words, by the name of the outcome.
namespace outcome {
@outcomes@}  // namespace outcome

}  // namespace korvantis::history_contract
]])
endfunction()
