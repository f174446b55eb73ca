"""Linear's GraphQL API as far as the Linear loader uses it.

    POST /graphql {"query", "variables"}

The query text is parsed, validated and executed by graphql-core against
the subset of Linear's schema below: a query that does not parse, names a
field the schema lacks or passes ill-typed variables gets the "errors"
answer graphql-core gives. `issues` pages by first/after and filters by team
key, state names and label names. The Authorization value is the bare key.
"""
from __future__ import annotations

from typing import Optional

from graphql import build_schema, graphql_sync

from fakes.fake_http import FakeServer, Reply

SCHEMA = build_schema("""
type Query {
  issues(first: Int, after: String, filter: IssueFilter): IssueConnection!
}
input StringComparator { eq: String, in: [String!] }
input TeamFilter { key: StringComparator }
input StateFilter { name: StringComparator }
input LabelFilter { name: StringComparator }
input LabelsFilter { some: LabelFilter }
input IssueFilter { team: TeamFilter, state: StateFilter, labels: LabelsFilter }
type PageInfo { endCursor: String, hasNextPage: Boolean! }
type WorkflowState { name: String! }
type Team { name: String!, key: String! }
type Label { name: String! }
type LabelConnection { nodes: [Label!]! }
type Issue {
  id: String!
  identifier: String!
  title: String!
  description: String
  url: String!
  createdAt: String!
  updatedAt: String!
  state: WorkflowState
  team: Team
  labels: LabelConnection!
}
type IssueConnection { pageInfo: PageInfo!, nodes: [Issue!]! }
""")


def issue(n: int, team="ENG", state="Todo", labels=(), description: Optional[str] = "Details", **extra) -> dict:
    out = {"id": f"uuid-{n}", "identifier": f"{team}-{n}", "title": f"Issue {n}", "description": description,
           "url": f"https://linear.app/acme/issue/{team}-{n}", "createdAt": "2024-01-01T00:00:00.000Z",
           "updatedAt": "2024-01-02T00:00:00.000Z", "state": {"name": state},
           "team": {"name": f"Team {team}", "key": team}, "labels": {"nodes": [{"name": x} for x in labels]}}
    out.update(extra)
    return out


def _matches(item: dict, flt: dict) -> bool:
    if "team" in flt and item["team"]["key"] != flt["team"]["key"]["eq"]:
        return False
    if "state" in flt and item["state"]["name"] not in flt["state"]["name"]["in"]:
        return False
    if "labels" in flt:
        wanted = flt["labels"]["some"]["name"]["in"]
        if not any(lab["name"] in wanted for lab in item["labels"]["nodes"]):
            return False
    return True


class LinearFake(FakeServer):
    def __init__(self, api_key: str = "lin_api_test"):
        super().__init__()
        self.api_key = api_key
        self.issues: list = []
        self.always_more = False  # every page claims a next page
        self.results: list = []  # GraphQL results of every request, in order
        self.route("POST", "/graphql", handler=self._graphql)

    def _issues(self, _info, first=None, after=None, filter=None):
        items = [i for i in self.issues if _matches(i, filter or {})]
        start = int(after) if after else 0
        chunk = items[start:start + (first or 50)]
        end = start + len(chunk)
        more = self.always_more or end < len(items)
        return {"pageInfo": {"endCursor": str(end), "hasNextPage": more}, "nodes": chunk}

    def _graphql(self, req):
        if req.headers.get("authorization") != self.api_key:
            return Reply(status=400, json={"errors": [{"message": "Authentication required, not authenticated"}]})
        body = req.json()
        root = {"issues": self._issues}
        result = graphql_sync(SCHEMA, body.get("query", ""), root_value=root,
                              variable_values=body.get("variables"))
        self.results.append(result)
        out = {}
        if result.errors:
            out["errors"] = [e.formatted for e in result.errors]
        out["data"] = result.data
        return Reply(json=out)
