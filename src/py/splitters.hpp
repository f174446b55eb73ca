// quorvane.splitters: the text splitter classes.
#pragma once

#include "py/frame/cls.hpp"
#include "splitters/code.hpp"
#include "splitters/html_header.hpp"
#include "splitters/json.hpp"
#include "splitters/markdown.hpp"
#include "splitters/recursive.hpp"
#include "splitters/semantic.hpp"
#include "splitters/token.hpp"

namespace qv::py {

struct RecursiveCharacterSplitterObject {
  splitters::RecursiveCharacterSplitter value;
};
struct CodeSplitterObject {
  splitters::CodeSplitter value;
};
struct MarkdownHeaderSplitterObject {
  splitters::MarkdownHeaderSplitter value;
};
struct HtmlHeaderSplitterObject {
  splitters::HtmlHeaderSplitter value;
};
struct TokenTextSplitterObject {
  splitters::TokenTextSplitter value;
};
struct JsonSplitterObject {
  splitters::JsonSplitter value;
};
struct SemanticChunkerObject {
  splitters::SemanticChunker value;
};

template <>
ClassDef& class_def<RecursiveCharacterSplitterObject>();
template <>
ClassDef& class_def<CodeSplitterObject>();
template <>
ClassDef& class_def<MarkdownHeaderSplitterObject>();
template <>
ClassDef& class_def<HtmlHeaderSplitterObject>();
template <>
ClassDef& class_def<TokenTextSplitterObject>();
template <>
ClassDef& class_def<JsonSplitterObject>();
template <>
ClassDef& class_def<SemanticChunkerObject>();

// Child-splitter handles for the parent-document retriever: a copy of the
// splitter inside a RecursiveCharacterSplitter, MarkdownHeaderSplitter or
// HtmlHeaderSplitter object; TypeError naming the class for anything else.
splitters::ChildSplitterPtr extract_recursive_character_splitter_ref(PyObject* obj);
splitters::ChildSplitterPtr extract_markdown_header_splitter_ref(PyObject* obj);
splitters::ChildSplitterPtr extract_html_header_splitter_ref(PyObject* obj);

}  // namespace qv::py
