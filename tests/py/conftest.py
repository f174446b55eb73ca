import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests"))  # the fakes package


import pytest  # noqa: E402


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
                            text=True, cwd=ROOT)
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
