from collections.abc import Callable, Sequence
from typing import Self, TypeAlias, final, type_check_only

from typing_extensions import NotRequired, TypedDict

from quorvane._types import JsonObjectInput, JsonValue, Tool

__all__ = ["McpClient", "McpTool", "McpServer"]

# A prompt's messages (a list), each a (role, text) pair or a {"role", "text"} dict.
_PromptMessages: TypeAlias = Sequence[tuple[str, str] | McpPromptMessage]

@type_check_only
class McpToolDescriptor(TypedDict):
    """A tool the server lists: "description" is there only when the server gave one."""

    name: str
    description: NotRequired[str]
    input_schema: JsonValue

@type_check_only
class McpResource(TypedDict):
    uri: str
    name: NotRequired[str]
    description: NotRequired[str]
    mime_type: NotRequired[str]
    # Called with no arguments for the resource's text.
    reader: Callable[[], str]

@type_check_only
class McpPromptArgument(TypedDict):
    name: str
    description: NotRequired[str]
    required: NotRequired[bool]

@type_check_only
class McpPromptMessage(TypedDict):
    role: str
    text: str

@type_check_only
class McpPrompt(TypedDict):
    name: str
    description: NotRequired[str]
    arguments: NotRequired[Sequence[McpPromptArgument]]
    # Called with the request's "arguments" (an object unless the peer sent
    # another value).
    renderer: Callable[[JsonValue], _PromptMessages]

@final
class McpClient:
    """Model Context Protocol client; made by `connect_stdio` or `connect_http`."""

    @staticmethod
    def connect_stdio(
        program: str, args: Sequence[str] = ..., timeout_s: int = 30, env: dict[str, str] | None = None
    ) -> McpClient: ...
    @staticmethod
    async def aconnect_stdio(
        program: str, args: Sequence[str] = ..., timeout_s: int = 30, env: dict[str, str] | None = None
    ) -> McpClient: ...
    @staticmethod
    def connect_http(url: str, headers: dict[str, str] | None = None, timeout_s: int = 30) -> McpClient: ...
    @staticmethod
    async def aconnect_http(url: str, headers: dict[str, str] | None = None, timeout_s: int = 30) -> McpClient: ...
    def list_tools(self) -> list[McpToolDescriptor]: ...
    async def alist_tools(self) -> list[McpToolDescriptor]: ...
    # Returns the raw result envelope, typically {"content": [...], "isError": bool}.
    def call_tool(self, name: str, args: JsonObjectInput) -> JsonValue: ...
    async def acall_tool(self, name: str, args: JsonObjectInput) -> JsonValue: ...
    def tools(self) -> list[McpTool]: ...
    async def atools(self) -> list[McpTool]: ...

@final
class McpTool:
    """One tool of a remote MCP server, usable wherever a tool is accepted."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...

@final
class McpServer:
    """Model Context Protocol server of Python tools, resources and prompts over standard streams."""

    def __new__(
        cls,
        tools: Sequence[Tool],
        resources: Sequence[McpResource] | None = None,
        prompts: Sequence[McpPrompt] | None = None,
        server_name: str = "quorvane-mcp-server",
        server_version: str = "0.1.0",
    ) -> Self: ...
    def serve_stdio(self) -> None: ...
    async def aserve_stdio(self) -> None: ...
