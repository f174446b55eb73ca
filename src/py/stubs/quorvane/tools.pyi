from collections.abc import Callable, Sequence
from typing import Literal, final, type_check_only

from typing_extensions import Self

from quorvane._types import JsonObjectInput, PlanItem, Tool
from quorvane.agents import ReactAgent

__all__ = [
    "FunctionTool",
    "BraveSearchTool",
    "TavilySearchTool",
    "TavilyExtractTool",
    "CalculatorTool",
    "HttpRequestTool",
    "ReadFileTool",
    "WriteFileTool",
    "ListDirectoryTool",
    "ShellTool",
    "DuckDuckGoSearchTool",
    "SqliteQueryTool",
    "WhisperTranscribeTool",
    "DalleImageTool",
    "TtsAudioTool",
    "CachedTool",
    "PythonReplTool",
    "WebhookTool",
    "GmailSendTool",
    "WebFetchTool",
    "TimeoutTool",
    "RetryTool",
    "PlanningTool",
    "VirtualFilesystemTool",
    "SubagentTool",
    "tool",
]

@type_check_only
class _Tool:
    # The name the model calls the tool by.
    @property
    def name(self) -> str: ...

@final
class FunctionTool(_Tool):
    """A Python callable with a tool schema; JSON object arguments arrive as keyword arguments."""

    def __new__(
        cls,
        name: str,
        description: str,
        parameters: JsonObjectInput | str,
        func: Callable[..., object],
    ) -> Self: ...

@final
class BraveSearchTool(_Tool):
    """Web search through the Brave Search API."""

    def __new__(cls, api_key: str, base_url: str | None = None, timeout_s: int = 20) -> Self: ...

@final
class TavilySearchTool(_Tool):
    """Web search through the Tavily API."""

    def __new__(
        cls,
        api_key: str,
        base_url: str | None = None,
        timeout_s: int = 30,
        search_depth: str = "basic",
    ) -> Self: ...

@final
class TavilyExtractTool(_Tool):
    """Page content extraction through the Tavily API."""

    def __new__(cls, api_key: str, base_url: str | None = None, timeout_s: int = 30) -> Self: ...

@final
class CalculatorTool(_Tool):
    """Evaluates arithmetic expressions."""

    def __new__(cls) -> Self: ...

@final
class HttpRequestTool(_Tool):
    """Generic HTTP requests: only GET unless more methods are allowed, with an optional allow-list of hosts."""

    def __new__(
        cls,
        timeout_s: int = 20,
        allowed_methods: Sequence[str] | None = None,
        allowed_hosts: Sequence[str] | None = None,
    ) -> Self: ...

@final
class ReadFileTool(_Tool):
    """Reads files beneath a sandbox root."""

    def __new__(cls, sandbox_root: str, max_bytes: int = 1048576) -> Self: ...

@final
class WriteFileTool(_Tool):
    """Writes files beneath a sandbox root."""

    def __new__(cls, sandbox_root: str) -> Self: ...

@final
class ListDirectoryTool(_Tool):
    """Lists directories beneath a sandbox root."""

    def __new__(cls, sandbox_root: str) -> Self: ...

@final
class ShellTool(_Tool):
    """Runs allowed programs in a working directory, arguments passed unchanged (no shell), with a timeout."""

    def __new__(
        cls,
        working_dir: str,
        allowed_commands: Sequence[str],
        timeout_s: int = 30,
        max_output_bytes: int = 65536,
    ) -> Self: ...

@final
class DuckDuckGoSearchTool(_Tool):
    """Web search through the DuckDuckGo instant-answer API, with no API key."""

    def __new__(cls, base_url: str | None = None, timeout_s: int = 20) -> Self: ...

@final
class SqliteQueryTool(_Tool):
    """SQL queries on an SQLite file, limited to the allowed tables."""

    def __new__(
        cls,
        db_path: str,
        allowed_tables: Sequence[str],
        read_only: bool = True,
        max_rows: int = 1000,
        max_output_bytes: int = 262144,
        allow_pragma: bool = False,
    ) -> Self: ...

@final
class WhisperTranscribeTool(_Tool):
    """Speech transcription through an OpenAI-compatible transcription endpoint."""

    def __new__(
        cls,
        api_key: str,
        model: str = "whisper-1",
        base_url: str | None = None,
        timeout_s: int = 120,
        max_file_size_bytes: int = 26214400,
        sandbox_root: str | None = None,
    ) -> Self: ...

@final
class DalleImageTool(_Tool):
    """Image generation through an OpenAI-compatible image-generation endpoint."""

    def __new__(
        cls,
        api_key: str,
        model: str = "dall-e-3",
        base_url: str | None = None,
        timeout_s: int = 120,
    ) -> Self: ...

@final
class TtsAudioTool(_Tool):
    """Text to speech through an OpenAI-compatible speech endpoint; the audio is written to a file."""

    def __new__(
        cls,
        api_key: str,
        model: str = "tts-1",
        base_url: str | None = None,
        timeout_s: int = 120,
        max_text_len: int = 4096,
        output_dir: str | None = None,
    ) -> Self: ...

@final
class CachedTool:
    """Caches a tool's results per identical arguments, with a time to live and an entry limit."""

    def __new__(cls, tool: Tool, ttl_seconds: int = 3600, max_entries: int = 256) -> Self: ...
    def __len__(self) -> int: ...
    def clear(self) -> None: ...

@final
class PythonReplTool(_Tool):
    """Runs a Python snippet in a child process."""

    def __new__(
        cls,
        working_dir: str,
        python: str = "python3",
        timeout_s: int = 30,
        max_output_bytes: int = 65536,
        extra_env: Sequence[str] | None = None,
    ) -> Self: ...

@final
class WebhookTool(_Tool):
    """Posts agent messages to a fixed webhook address in the payload shape of a preset."""

    def __new__(
        cls,
        url: str,
        preset: Literal["slack", "discord", "generic"] = "slack",
        name: str | None = None,
        description: str | None = None,
        timeout_s: int = 10,
    ) -> Self: ...

@final
class GmailSendTool(_Tool):
    """Sends e-mail through the Gmail API."""

    def __new__(
        cls,
        access_token: str,
        base_url: str | None = None,
        timeout_s: int = 30,
        from_addr: str | None = None,
    ) -> Self: ...

@final
class WebFetchTool(_Tool):
    """Fetches a URL and returns its text without tags and boilerplate, up to a character limit."""

    def __new__(
        cls,
        timeout_s: int = 30,
        default_max_chars: int = 16384,
        user_agent: str | None = None,
        strip_boilerplate: bool = True,
    ) -> Self: ...

@final
class TimeoutTool(_Tool):
    """Per-call deadline around a tool."""

    def __new__(cls, inner: Tool, timeout_s: float) -> Self: ...

@final
class RetryTool(_Tool):
    """Retries a tool with exponential backoff."""

    def __new__(
        cls,
        inner: Tool,
        max_attempts: int = 3,
        initial_delay_s: float = 0.1,
        max_delay_s: float = 5.0,
        multiplier: float = 2.0,
    ) -> Self: ...

@final
class PlanningTool(_Tool):
    """A todo list the agent keeps for a long task."""

    def __new__(cls) -> Self: ...
    def snapshot(self) -> list[PlanItem]: ...
    def clear(self) -> int: ...

@final
class VirtualFilesystemTool(_Tool):
    """An in-memory filesystem for an agent session."""

    def __new__(cls, max_total_bytes: int = 0) -> Self: ...
    def snapshot(self) -> dict[str, str]: ...
    def total_bytes(self) -> int: ...

@final
class SubagentTool(_Tool):
    """Runs a `ReactAgent` as a tool of a parent agent, each call in a fresh context."""

    def __new__(cls, name: str, description: str, agent: ReactAgent) -> Self: ...

def tool(func: Callable[..., object], name: str | None = None) -> FunctionTool: ...
