import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests"))  # the fakes package


import pytest  # noqa: E402

sys.path.insert(0, HERE)  # the shared helpers
from bounded import service_env  # noqa: E402


def _load_fixture_modules():
    # Each real component's fixtures live in their own file under fixtures/;
    # pytest finds fixtures by scanning this module, so their names come here.
    import importlib
    sys.path.insert(0, HERE)
    for path in sorted(glob.glob(os.path.join(HERE, "fixtures", "*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        if name.startswith("_"):
            continue
        module = importlib.import_module(f"fixtures.{name}")
        for key, value in vars(module).items():
            if not key.startswith("_") and key not in globals():
                globals()[key] = value


class MotoS3:
    """A moto S3 endpoint that verifies Signature Version 4 against one IAM key."""

    region = "us-east-1"

    def __init__(self, endpoint, key_id, secret, proc):
        self.endpoint, self.key_id, self.secret, self._proc = endpoint, key_id, secret, proc

    def _command(self, word, answer):
        import select
        self._proc.stdin.write(word + "\n")
        self._proc.stdin.flush()
        ready, _, _ = select.select([self._proc.stdout], [], [], 30)
        if not ready or self._proc.stdout.readline().strip() != answer:
            raise RuntimeError(f"moto server did not answer {word!r}")

    def unchecked(self):
        """A context in which signatures are not checked: moto's own checker
        rejects valid signatures of keys holding '+' or '&', so such objects
        are seeded inside it."""
        import contextlib

        @contextlib.contextmanager
        def ctx():
            self._command("noauth", "NOAUTH")
            try:
                yield self.client()
            finally:
                self._command("auth", "AUTH")
        return ctx()

    def client(self, secret=None):
        import boto3
        from botocore.config import Config
        return boto3.client("s3", endpoint_url=self.endpoint, region_name=self.region,
                            aws_access_key_id=self.key_id, aws_secret_access_key=secret or self.secret,
                            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


@pytest.fixture(scope="session")
def moto_s3():
    import json as _json
    import subprocess
    import boto3
    pytest.importorskip("moto")
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fakes", "moto_s3.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, cwd=ROOT, env=service_env())
    try:
        import select
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        line = proc.stdout.readline() if ready else ""
        if not line.startswith("PORT "):
            raise RuntimeError(f"moto server did not start: {line!r}")
        endpoint = f"http://127.0.0.1:{int(line.split()[1])}"
        iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                           aws_access_key_id="seed", aws_secret_access_key="seed")
        iam.create_user(UserName="loader")
        iam.put_user_policy(UserName="loader", PolicyName="s3", PolicyDocument=_json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="loader")["AccessKey"]
        moto = MotoS3(endpoint, key["AccessKeyId"], key["SecretAccessKey"], proc)
        moto._command("auth", "AUTH")
        yield moto
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

# ---- PostgreSQL 15 server for the chat-history tests --------------------------------------------------------

import contextlib  # noqa: E402
import glob  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

from fixtures.pgvector import PgCluster  # noqa: E402


class PostgresServer(PgCluster):
    """One throwaway cluster: superuser `postgres` with password `PASSWORD`
    (scram over TCP), trust over its private socket directory."""

    PASSWORD = "pw-for-tests-only"
    EXTRA_OPTS = " -c log_statement=all"

    def __init__(self, bindir, root, as_postgres):
        super().__init__(bindir, root)
        self.as_postgres = as_postgres

    def _as(self, cmd):
        return ["runuser", "-u", "postgres", "--", *cmd] if self.as_postgres else cmd

    def dsn(self, user="postgres", password=None, dbname="postgres", **extra):
        parts = [f"host=127.0.0.1 port={self.port} user={user} dbname={dbname}",
                 f"password={password if password is not None else self.PASSWORD}"]
        parts += [f"{k}={v}" for k, v in extra.items()]
        return " ".join(parts)

    def psql(self, sql, dbname="postgres"):
        out = self._run("psql", "-h", self.root, "-p", str(self.port), "-U", "postgres", "-d", dbname,
                        "-At", "-v", "ON_ERROR_STOP=1", "-c", sql)
        return out.stdout


@contextlib.contextmanager
def postgres_server():
    """A started PostgresServer, stopped and removed on exit (the benchmarks use it too)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        raise FileNotFoundError("PostgreSQL server binaries are not installed (scripts/setup.sh)")
    bindir = os.path.dirname(found[-1])
    as_postgres = os.geteuid() == 0  # initdb refuses to run as root
    root = tempfile.mkdtemp(prefix="qv-pg-")
    os.chmod(root, 0o755)
    pwfile = os.path.join(root, "pw")
    with open(pwfile, "w") as f:
        f.write(PostgresServer.PASSWORD + "\n")
    if as_postgres:
        shutil.chown(root, "postgres")
        shutil.chown(pwfile, "postgres")
    server = PostgresServer(bindir, root, as_postgres)
    try:
        server._run("initdb", "-D", server.data, "-U", "postgres", "--auth-local=trust",
                    "--auth-host=scram-sha-256", f"--pwfile={pwfile}", "--no-sync", "-E", "UTF8", timeout=120)
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres():
    if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        pytest.skip("PostgreSQL server binaries are not installed (scripts/setup.sh)")
    with postgres_server() as server:
        yield server


_load_fixture_modules()
