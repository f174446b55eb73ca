// quorvane.loaders: the file loader classes, the directory loader, the
// HTML-to-Markdown transformer and function, and concurrent loading.
#pragma once

#include "loaders/confluence.hpp"
#include "loaders/csv.hpp"
#include "loaders/directory.hpp"
#include "loaders/docx.hpp"
#include "loaders/html_loader.hpp"
#include "loaders/html_to_markdown.hpp"
#include "loaders/json.hpp"
#include "loaders/json_lines.hpp"
#include "loaders/notebook.hpp"
#include "loaders/pdf.hpp"
#include "loaders/s3.hpp"
#include "loaders/sitemap.hpp"
#include "loaders/web.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

// Each object owns one loader configuration, fixed at construction.
struct TextLoaderObject {
  loaders::TextLoader loader;
};
struct JsonLinesLoaderObject {
  loaders::JsonLinesLoader loader;
};
struct MarkdownLoaderObject {
  loaders::MarkdownLoader loader;
};
struct DirectoryLoaderObject {
  loaders::DirectoryLoader loader;
};
struct CsvLoaderObject {
  loaders::CsvLoader loader;
};
struct HtmlLoaderObject {
  loaders::HtmlLoader loader;
};
struct JsonLoaderObject {
  loaders::JsonLoader loader;
};
struct PdfLoaderObject {
  loaders::PdfLoader loader;
};
struct DocxLoaderObject {
  loaders::DocxLoader loader;
};
struct JupyterNotebookLoaderObject {
  loaders::JupyterNotebookLoader loader;
};
struct WebLoaderObject {
  loaders::WebLoader loader;
};
struct SitemapLoaderObject {
  loaders::SitemapLoader loader;
};
struct S3LoaderObject {
  loaders::S3Loader loader;
};
struct ConfluenceLoaderObject {
  loaders::ConfluenceLoader loader;
};
struct HtmlToMarkdownTransformerObject {
  loaders::HtmlToMarkdownTransformer transformer;
};

template <>
ClassDef& class_def<TextLoaderObject>();
template <>
ClassDef& class_def<JsonLinesLoaderObject>();
template <>
ClassDef& class_def<MarkdownLoaderObject>();
template <>
ClassDef& class_def<DirectoryLoaderObject>();
template <>
ClassDef& class_def<CsvLoaderObject>();
template <>
ClassDef& class_def<HtmlLoaderObject>();
template <>
ClassDef& class_def<JsonLoaderObject>();
template <>
ClassDef& class_def<PdfLoaderObject>();
template <>
ClassDef& class_def<DocxLoaderObject>();
template <>
ClassDef& class_def<JupyterNotebookLoaderObject>();
template <>
ClassDef& class_def<WebLoaderObject>();
template <>
ClassDef& class_def<SitemapLoaderObject>();
template <>
ClassDef& class_def<S3LoaderObject>();
template <>
ClassDef& class_def<ConfluenceLoaderObject>();
template <>
ClassDef& class_def<HtmlToMarkdownTransformerObject>();

PyMethodDef* html_to_markdown_def();
PyMethodDef* load_concurrent_def();

}  // namespace qv::py
