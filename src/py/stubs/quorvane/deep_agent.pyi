from collections.abc import Sequence

from quorvane._types import ChatModel, Tool
from quorvane.agents import ReactAgent

__all__ = [
    "create_deep_agent",
    "acreate_deep_agent",
]

def create_deep_agent(
    model: ChatModel,
    tools: Sequence[Tool] | None = None,
    system_prompt: str | None = None,
    agents_md_path: str | None = None,
    skills_dir: str | None = None,
    max_iterations: int = 15,
    with_planning: bool = True,
    with_vfs: bool = True,
) -> ReactAgent: ...
async def acreate_deep_agent(
    model: ChatModel,
    tools: Sequence[Tool] | None = None,
    system_prompt: str | None = None,
    agents_md_path: str | None = None,
    skills_dir: str | None = None,
    max_iterations: int = 15,
    with_planning: bool = True,
    with_vfs: bool = True,
) -> ReactAgent: ...
