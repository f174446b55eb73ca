#include "loaders/gdrive.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "http/url.hpp"
#include "loaders/service.hpp"
#include "loaders/web.hpp"

namespace qv::loaders {

using namespace service;

bool is_text_mime(std::string_view m) {
  return m == "text/plain" || m == "text/markdown" || m == "text/csv" || m == "text/html" ||
         m == "text/tab-separated-values" || m == "application/json" || m == "application/x-ndjson";
}

namespace {

const char* export_type(std::string_view m) {
  if (m == "application/vnd.google-apps.document") return "text/plain";
  if (m == "application/vnd.google-apps.spreadsheet") return "text/csv";
  if (m == "application/vnd.google-apps.presentation") return "text/plain";
  return nullptr;
}

// A Drive query string literal: backslash and single quote escaped.
std::string drive_string(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

void put_nonempty(Document& d, const json::Value& file, std::string_view from, const char* key) {
  std::string v = string_of(file, from);
  if (!v.empty()) d.metadata[key] = std::move(v);
}

}  // namespace

std::string gdrive_search_expression(const GoogleDriveConfig& c) {
  std::string q;
  if (c.folder_id) q = drive_string(*c.folder_id) + " in parents and trashed = false";
  if (c.query) {
    if (!q.empty()) q += " and ";
    q += "(" + *c.query + ")";
  }
  return q;
}

std::vector<Document> GoogleDriveLoader::load() const {
  const GoogleDriveConfig& c = config_;
  CappedList docs(c.max_files);
  if (docs.full()) return docs.take();
  const Session session =
      Session::open(c.timeout, std::nullopt, {{"authorization", "Bearer " + c.access_token, true}});
  const std::string root(http::strip_trailing_slashes(c.base_url));
  const std::string search = gdrive_search_expression(c);
  std::optional<std::string> token;
  // A set: a long list of types would otherwise be scanned once per file.
  const std::unordered_set<std::string_view> allowed_types(c.mime_types.begin(), c.mime_types.end());
  for (;;) {
    std::string url = fmt::format("{}/files?pageSize=100&fields={}", root,
                                  percent_encode("nextPageToken,files(id,name,mimeType,modifiedTime,parents,"
                                                 "webViewLink,size)"));
    if (!search.empty()) url += "&q=" + percent_encode(search);
    if (token) url += "&pageToken=" + percent_encode(*token);
    const json::Value page = session.get_json(url, [](const std::string& s, const std::string& b) {
      return fmt::format("gdrive files.list {}: {}", s, b);
    });
    token.reset();
    if (const json::Value* next = member(page, "nextPageToken");
        next && next->is_string() && !next->get_ref<const std::string&>().empty())
      token = next->get<std::string>();
    const json::Value* files = member(page, "files");
    if (files && files->is_array()) {
      for (const json::Value& file : *files) {
        const json::Value* idv = member(file, "id");
        if (!idv || !idv->is_string()) continue;
        const std::string id = idv->get<std::string>();
        const std::string mime = string_of(file, "mimeType");
        const bool allowed =
            c.mime_types.empty() || allowed_types.contains(mime);
        std::optional<std::string> text;
        if (allowed) {
          if (const char* as = export_type(mime)) {
            const std::string u =
                fmt::format("{}/files/{}/export?mimeType={}", root, path_segment(id), percent_encode(as));
            Fetched f = session.fetch(u);
            if (f.status < 200 || f.status > 299) throw Session::refused(f, [&](const std::string& s, const std::string& b) {
              return fmt::format("gdrive export {} {}: {}", id, s, b);
            });
            text = text_of(std::move(f.body));
          } else if (is_text_mime(mime)) {
            Fetched f = session.fetch(fmt::format("{}/files/{}?alt=media", root, path_segment(id)));
            if (f.status < 200 || f.status > 299) throw Session::refused(f, [&](const std::string& s, const std::string& b) {
              return fmt::format("gdrive get {} {}: {}", id, s, b);
            });
            text = text_of(std::move(f.body));
          }
        }
        if (!text && !c.include_binaries) continue;
        const std::string name = string_of(file, "name");
        Document d;
        if (text)
          d.content = name.empty() ? std::move(*text) : fmt::format("# {}\n\n{}", name, *text);
        else
          d.content = name.empty() ? std::string() : fmt::format("# {}\n", name);
        d.id = "gdrive:" + id;
        d.metadata["file_id"] = id;
        put_nonempty(d, file, "name", "name");
        put_nonempty(d, file, "mimeType", "mime_type");
        put_nonempty(d, file, "modifiedTime", "modified_time");
        std::string parents;
        if (const json::Value* ps = member(file, "parents"); ps && ps->is_array())
          for (const json::Value& p : *ps)
            if (p.is_string()) {
              if (!parents.empty()) parents += ',';
              parents += p.get_ref<const std::string&>();
            }
        if (!parents.empty()) d.metadata["parents"] = parents;
        put_nonempty(d, file, "webViewLink", "web_view_link");
        d.metadata["source"] = "gdrive:" + id;
        if (docs.push(std::move(d))) return docs.take();
      }
    }
    if (!token) return docs.take();
  }
}

}  // namespace qv::loaders
