"""An MCP round trip within one script: this file is also the MCP server.

    python examples/mcp_demo.py

Run plainly, it starts itself as a child process with `--serve` through
McpClient.connect_stdio, lists the server's tools and calls one. Started with
`--serve`, it builds an McpServer from one FunctionTool and serves it over
standard input and output (what an MCP host such as a desktop assistant
would start).
"""

import os
import sys

from quorvane import mcp, tools


def word_count(text: str) -> int:
    """Count the words of a text."""
    return len(text.split())


def serve() -> None:
    mcp.McpServer([tools.tool(word_count)], server_name="demo-server").serve_stdio()


def main() -> None:
    # The child gets only a small allowlisted environment; hand it the
    # module's path explicitly.
    env = {"PYTHONPATH": os.environ.get("PYTHONPATH", os.pathsep.join(sys.path))}
    client = mcp.McpClient.connect_stdio(sys.executable, [os.path.abspath(__file__), "--serve"], env=env)
    for t in client.list_tools():
        print(f"tool {t['name']}: {t.get('description', '')}")
    result = client.call_tool("word_count", {"text": "the quick brown fox"})
    # The server's answer comes back untouched, as plain JSON values: check
    # its shape before reading the text of the first content block.
    assert isinstance(result, dict)
    content = result["content"]
    assert isinstance(content, list) and isinstance(content[0], dict)
    print("word_count ->", content[0]["text"])


if __name__ == "__main__":
    serve() if "--serve" in sys.argv else main()
