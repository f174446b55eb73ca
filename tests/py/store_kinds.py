"""The three key-value stores behind one fixture, so that one table of cases
runs over each: `new_store()` makes a fresh, empty store of the kind under
test (a new SQLite file, a new PostgreSQL schema on the session's server)."""

import itertools

import pytest

from quorvane.store import InMemoryStore, PostgresStore, SqliteStore

KINDS = ["memory", "sqlite", "postgres"]

_schemas = itertools.count()


class StoreMaker:
    def __init__(self, kind, request, tmp_path):
        self.kind, self._request, self._tmp = kind, request, tmp_path
        self._files = itertools.count()
        self.last_location = None

    def location(self):
        """Where a new store lives: a file path, or a DSN naming a new schema."""
        if self.kind == "sqlite":
            return str(self._tmp / f"store{next(self._files)}.db")
        pg = self._request.getfixturevalue("postgres")
        schema = f"qv_store_{next(_schemas)}"
        pg.psql(f"CREATE SCHEMA {schema}")
        return pg.dsn(options=f"-csearch_path={schema}")

    def open(self, location):
        return SqliteStore.open(location) if self.kind == "sqlite" else PostgresStore.connect(location)

    def __call__(self):
        if self.kind == "memory":
            return InMemoryStore()
        self.last_location = self.location()
        return self.open(self.last_location)

    @property
    def durable(self):
        return self.kind != "memory"


@pytest.fixture(params=KINDS)
def new_store(request, tmp_path):
    return StoreMaker(request.param, request, tmp_path)


@pytest.fixture(params=["sqlite", "postgres"])
def durable_store(request, tmp_path):
    return StoreMaker(request.param, request, tmp_path)


@pytest.fixture
def pg_store(request, tmp_path):
    return StoreMaker("postgres", request, tmp_path)
