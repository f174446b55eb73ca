// quorvane.parsers: the output-parser functions, their format instructions
// and the model-assisted repair functions.
#pragma once

#include "py/frame/python.hpp"

namespace qv::py {

// The functions' static definitions, for the package table.
PyMethodDef* parse_xml_tags_def();
PyMethodDef* parse_nested_xml_def();
PyMethodDef* parse_comma_list_def();
PyMethodDef* parse_numbered_list_def();
PyMethodDef* parse_markdown_list_def();
PyMethodDef* parse_boolean_def();
PyMethodDef* parse_react_step_def();
PyMethodDef* comma_list_format_instructions_def();
PyMethodDef* numbered_list_format_instructions_def();
PyMethodDef* markdown_list_format_instructions_def();
PyMethodDef* boolean_format_instructions_def();
PyMethodDef* xml_format_instructions_def();
PyMethodDef* react_format_instructions_def();
PyMethodDef* fix_with_llm_def();
PyMethodDef* parse_json_with_retry_def();
PyMethodDef* parse_partial_json_def();
PyMethodDef* repair_partial_json_def();
PyMethodDef* parse_markdown_tables_def();

}  // namespace qv::py
