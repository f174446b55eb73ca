from collections.abc import Sequence
from typing import Self, final, overload, type_check_only

from typing_extensions import TypedDict

from quorvane._types import Document, Documents, IdentifiedDocument

__all__ = [
    "TextLoader",
    "JsonLinesLoader",
    "MarkdownLoader",
    "DirectoryLoader",
    "WebLoader",
    "CsvLoader",
    "HtmlLoader",
    "JsonLoader",
    "PdfLoader",
    "DocxLoader",
    "NotionLoader",
    "SlackLoader",
    "ConfluenceLoader",
    "GithubIssuesLoader",
    "GithubFilesLoader",
    "GmailLoader",
    "GoogleDriveLoader",
    "LinearIssuesLoader",
    "JiraIssuesLoader",
    "S3Loader",
    "JupyterNotebookLoader",
    "GitLabIssuesLoader",
    "GitLabFilesLoader",
    "SitemapLoader",
    "HtmlToMarkdownTransformer",
    "html_to_markdown",
    "ahtml_to_markdown",
    "load_concurrent",
    "aload_concurrent",
]

# Limits shown as `...` have a fixed default; None lifts them.

# Final: an entry of `load_concurrent` holds either documents or this one
# key, so `"content" in entry` tells them apart.
@final
@type_check_only
class LoadError(TypedDict):
    error: str

@type_check_only
class _Loader:
    # Every document carries its id, and "source" in its metadata.
    def load(self) -> list[IdentifiedDocument]: ...
    async def aload(self) -> list[IdentifiedDocument]: ...

# The loaders `load_concurrent` runs (any other is refused): a base of their
# own, so that a list of several of them is typed as a list of these.
@type_check_only
class _FileLoader(_Loader): ...

@final
class TextLoader(_FileLoader):
    """Loads a UTF-8 text file as one document."""

    def __new__(cls, path: str) -> Self: ...

@final
class JsonLinesLoader(_FileLoader):
    """Loads a JSON Lines file, one document per line."""

    def __new__(cls, path: str, content_field: str = "content") -> Self: ...

@final
class MarkdownLoader(_FileLoader):
    """Loads a Markdown file as one document."""

    def __new__(cls, path: str) -> Self: ...

@final
class DirectoryLoader(_Loader):
    """Loads a directory tree, choosing the loader by file extension."""

    def __new__(cls, root: str, glob: str = "**/*", follow_symlinks: bool = False) -> Self: ...

@final
class WebLoader(_Loader):
    """Loads a web page as text."""

    def __new__(cls, url: str, timeout_s: int = 30, user_agent: str | None = None) -> Self: ...

@final
class CsvLoader(_FileLoader):
    """Loads delimited text, one document per row."""

    def __new__(
        cls, path: str, content_column: str | None = None, delimiter: str = ",", max_rows: int | None = None
    ) -> Self: ...

@final
class HtmlLoader(_FileLoader):
    """Loads HTML from a file or a string as plain text."""

    # Exactly one of `path` and `html`.
    @overload
    def __new__(cls, path: str, html: None = None, strip_boilerplate: bool = True) -> Self: ...
    @overload
    def __new__(cls, path: None = None, *, html: str, strip_boilerplate: bool = True) -> Self: ...

@final
class JsonLoader(_FileLoader):
    """Loads one JSON file, optionally one document per element of a nested array."""

    def __new__(cls, path: str, pointer: str | None = None, content_field: str | None = None) -> Self: ...

@final
class PdfLoader(_Loader):
    """Loads the text of a PDF file, by default one document per page."""

    def __new__(cls, path: str, per_page: bool = True) -> Self: ...

@final
class DocxLoader(_Loader):
    """Loads the running text of a DOCX file as one document."""

    def __new__(cls, path: str) -> Self: ...

@final
class NotionLoader(_Loader):
    """Loads Notion pages; made by `from_database` or `from_pages`."""

    @staticmethod
    def from_database(
        api_key: str, database_id: str, base_url: str | None = None, max_pages: int | None = ..., timeout_s: int = 30
    ) -> NotionLoader: ...
    @staticmethod
    def from_pages(
        api_key: str,
        page_ids: Sequence[str],
        base_url: str | None = None,
        max_pages: int | None = None,
        timeout_s: int = 30,
    ) -> NotionLoader: ...

@final
class SlackLoader:
    """Loads the messages of a Slack channel, one document per message."""

    # A message's document has the id "{channel}:{ts}", and no id when the
    # message has no "ts".
    def load(self) -> list[Document]: ...
    async def aload(self) -> list[Document]: ...
    def __new__(
        cls,
        api_key: str,
        channel_id: str,
        base_url: str | None = None,
        max_messages: int | None = ...,
        include_threads: bool = False,
        oldest: str | None = None,
        latest: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class ConfluenceLoader(_Loader):
    """Loads Confluence pages; made by the `from_space_*` and `from_pages_*` methods."""

    @staticmethod
    def from_pages_cloud(
        base_url: str,
        email: str,
        api_token: str,
        page_ids: Sequence[str],
        max_pages: int | None = None,
        timeout_s: int = 30,
    ) -> ConfluenceLoader: ...
    @staticmethod
    def from_space_cloud(
        base_url: str, email: str, api_token: str, space_key: str, max_pages: int | None = ..., timeout_s: int = 30
    ) -> ConfluenceLoader: ...
    @staticmethod
    def from_pages_bearer(
        base_url: str, token: str, page_ids: Sequence[str], max_pages: int | None = None, timeout_s: int = 30
    ) -> ConfluenceLoader: ...
    @staticmethod
    def from_space_bearer(
        base_url: str, token: str, space_key: str, max_pages: int | None = ..., timeout_s: int = 30
    ) -> ConfluenceLoader: ...

@final
class GithubIssuesLoader(_Loader):
    """Loads the issues and pull requests of a GitHub repository."""

    def __new__(
        cls,
        token: str,
        owner: str,
        repo: str,
        state: str = "all",
        include_comments: bool = False,
        labels: Sequence[str] | None = None,
        max_issues: int | None = ...,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class GithubFilesLoader(_Loader):
    """Loads the files of a GitHub repository, one document per file."""

    def __new__(
        cls,
        token: str,
        owner: str,
        repo: str,
        ref: str = ...,
        extensions: Sequence[str] | None = None,
        exclude_paths: Sequence[str] | None = None,
        max_files: int | None = ...,
        max_file_size_bytes: int = ...,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class GmailLoader(_Loader):
    """Loads the Gmail messages that match a search query."""

    def __new__(
        cls,
        access_token: str,
        user_id: str = "me",
        query: str | None = None,
        include_body: bool = True,
        max_messages: int | None = ...,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class GoogleDriveLoader(_Loader):
    """Loads files from Google Drive."""

    def __new__(
        cls,
        access_token: str,
        folder_id: str | None = None,
        query: str | None = None,
        mime_types: Sequence[str] | None = None,
        include_binaries: bool = False,
        max_files: int | None = ...,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class LinearIssuesLoader(_Loader):
    """Loads Linear issues, one document per issue."""

    def __new__(
        cls,
        api_key: str,
        team_key: str | None = None,
        state_names: Sequence[str] | None = None,
        label_names: Sequence[str] | None = None,
        max_issues: int = 500,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class JiraIssuesLoader(_Loader):
    """Loads the Jira issues that match a JQL query."""

    def __new__(
        cls,
        base_url: str,
        jql: str,
        email: str | None = None,
        api_token: str | None = None,
        bearer_token: str | None = None,
        max_issues: int = 500,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class S3Loader(_Loader):
    """Loads the objects of an S3 bucket, one document per object."""

    def __new__(
        cls,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        bucket: str,
        session_token: str | None = None,
        prefix: str | None = None,
        extensions: Sequence[str] | None = None,
        exclude_paths: Sequence[str] | None = None,
        max_files: int = 500,
        max_file_size_bytes: int = 10485760,
        base_url: str | None = None,
        timeout_s: int = 30,
    ) -> Self: ...

@final
class JupyterNotebookLoader(_Loader):
    """Loads a Jupyter notebook, one document per cell or per file."""

    def __new__(
        cls,
        path: str,
        include_outputs: bool = False,
        cell_types: Sequence[str] | None = None,
        concat_into_one_doc: bool = False,
    ) -> Self: ...

@final
class GitLabIssuesLoader(_Loader):
    """Loads the issues of a GitLab project."""

    def __new__(
        cls,
        token: str,
        project: str,
        base_url: str | None = None,
        state: str = "all",
        include_notes: bool = False,
        labels: Sequence[str] | None = None,
        max_issues: int | None = ...,
        oauth: bool = False,
    ) -> Self: ...

@final
class GitLabFilesLoader(_Loader):
    """Loads the files of a GitLab repository, one document per file."""

    def __new__(
        cls,
        token: str,
        project: str,
        base_url: str | None = None,
        git_ref: str = "main",
        extensions: Sequence[str] | None = None,
        exclude_paths: Sequence[str] | None = None,
        max_files: int | None = ...,
        max_file_size_bytes: int = ...,
        oauth: bool = False,
    ) -> Self: ...

@final
class SitemapLoader(_Loader):
    """Loads the pages that a sitemap lists."""

    def __new__(
        cls,
        sitemap_url: str,
        timeout_s: int = 30,
        user_agent: str | None = None,
        include_pattern: str | None = None,
        exclude_pattern: str | None = None,
        max_urls: int = 200,
    ) -> Self: ...

@final
class HtmlToMarkdownTransformer:
    """Turns documents with HTML content into documents with Markdown content."""

    def __new__(cls, strip_boilerplate: bool = True, keep_metadata: bool = True) -> Self: ...
    def transform(self, docs: Documents) -> list[Document]: ...
    async def atransform(self, docs: Documents) -> list[Document]: ...

def html_to_markdown(html: str, strip_boilerplate: bool = True) -> str: ...
async def ahtml_to_markdown(html: str, strip_boilerplate: bool = True) -> str: ...

# Entry i holds the documents of loaders[i], or a one-item list with its error.
def load_concurrent(
    loaders: Sequence[_FileLoader],
    max_concurrency: int = 4,
    fail_fast: bool = False,
) -> list[list[IdentifiedDocument] | list[LoadError]]: ...
async def aload_concurrent(
    loaders: Sequence[_FileLoader],
    max_concurrency: int = 4,
    fail_fast: bool = False,
) -> list[list[IdentifiedDocument] | list[LoadError]]: ...
