// quorvane.loaders: the classes of the hosted-service loaders (mail, chat,
// wiki, Drive, issue trackers and repositories).
#pragma once

#include "loaders/gdrive.hpp"
#include "loaders/github.hpp"
#include "loaders/gitlab.hpp"
#include "loaders/gmail.hpp"
#include "loaders/jira.hpp"
#include "loaders/linear.hpp"
#include "loaders/notion.hpp"
#include "loaders/slack.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct GmailLoaderObject {
  loaders::GmailLoader loader;
};
struct SlackLoaderObject {
  loaders::SlackLoader loader;
};
struct NotionLoaderObject {
  loaders::NotionLoader loader;
};
struct GoogleDriveLoaderObject {
  loaders::GoogleDriveLoader loader;
};
struct GithubIssuesLoaderObject {
  loaders::GithubIssuesLoader loader;
};
struct GitLabIssuesLoaderObject {
  loaders::GitLabIssuesLoader loader;
};
struct GithubFilesLoaderObject {
  loaders::GithubFilesLoader loader;
};
struct GitLabFilesLoaderObject {
  loaders::GitLabFilesLoader loader;
};
struct JiraIssuesLoaderObject {
  loaders::JiraIssuesLoader loader;
};
struct LinearIssuesLoaderObject {
  loaders::LinearIssuesLoader loader;
};

template <>
ClassDef& class_def<GmailLoaderObject>();
template <>
ClassDef& class_def<SlackLoaderObject>();
template <>
ClassDef& class_def<NotionLoaderObject>();
template <>
ClassDef& class_def<GoogleDriveLoaderObject>();
template <>
ClassDef& class_def<GithubIssuesLoaderObject>();
template <>
ClassDef& class_def<GitLabIssuesLoaderObject>();
template <>
ClassDef& class_def<GithubFilesLoaderObject>();
template <>
ClassDef& class_def<GitLabFilesLoaderObject>();
template <>
ClassDef& class_def<JiraIssuesLoaderObject>();
template <>
ClassDef& class_def<LinearIssuesLoaderObject>();

}  // namespace qv::py
