from collections.abc import Sequence
from typing import Literal, type_check_only

from typing_extensions import TypedDict

from quorvane._types import ChatModel, JsonObject, JsonValue

__all__ = [
    "parse_xml_tags",
    "parse_nested_xml",
    "parse_comma_list",
    "parse_numbered_list",
    "parse_markdown_list",
    "parse_boolean",
    "parse_react_step",
    "comma_list_format_instructions",
    "numbered_list_format_instructions",
    "markdown_list_format_instructions",
    "boolean_format_instructions",
    "xml_format_instructions",
    "react_format_instructions",
    "fix_with_llm",
    "afix_with_llm",
    "parse_json_with_retry",
    "aparse_json_with_retry",
    "parse_partial_json",
    "repair_partial_json",
    "parse_markdown_tables",
]

@type_check_only
class ReactFinal(TypedDict):
    kind: Literal["final"]
    thought: str | None
    answer: str

@type_check_only
class ReactAction(TypedDict):
    kind: Literal["action"]
    thought: str | None
    tool: str
    # The action input as JSON when it was JSON, else its text.
    input: JsonValue

@type_check_only
class MarkdownTable(TypedDict):
    headers: list[str]
    # One dict per body row, keyed by the header names.
    rows: list[dict[str, str]]

def parse_xml_tags(text: str, tags: Sequence[str]) -> dict[str, str]: ...
def parse_nested_xml(text: str) -> JsonObject | None: ...
def parse_comma_list(text: str) -> list[str]: ...
def parse_numbered_list(text: str) -> list[str]: ...
def parse_markdown_list(text: str) -> list[str]: ...
def parse_boolean(text: str) -> bool: ...
def parse_react_step(text: str) -> ReactFinal | ReactAction: ...
def comma_list_format_instructions() -> str: ...
def numbered_list_format_instructions() -> str: ...
def markdown_list_format_instructions() -> str: ...
def boolean_format_instructions() -> str: ...
def xml_format_instructions(tags: Sequence[str]) -> str: ...
def react_format_instructions(tools: Sequence[str]) -> str: ...
def fix_with_llm(raw: str, error: str, instructions: str, model: ChatModel) -> str: ...
async def afix_with_llm(raw: str, error: str, instructions: str, model: ChatModel) -> str: ...
def parse_json_with_retry(raw: str, model: ChatModel, schema_hint: str = "", max_retries: int = 1) -> JsonValue: ...
async def aparse_json_with_retry(raw: str, model: ChatModel, schema_hint: str = "", max_retries: int = 1) -> JsonValue: ...
# None as well when no value can be read.
def parse_partial_json(text: str) -> JsonValue: ...
def repair_partial_json(text: str) -> str | None: ...
def parse_markdown_tables(text: str) -> list[MarkdownTable]: ...
