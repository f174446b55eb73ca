"""Runs moto's S3/IAM server in this process on 127.0.0.1 (a child of the
test session). Prints "PORT <n>"; then each line on standard input is a
command: "auth" turns signature checks on (answers "AUTH"), "noauth"
turns them off (answers "NOAUTH"). Ends when standard input closes.
"""
import sys

from moto import settings
from moto.server import ThreadedMotoServer


def main() -> int:
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    print(f"PORT {server.get_host_and_port()[1]}", flush=True)
    try:
        for line in sys.stdin:
            if line.strip() == "auth":
                settings.INITIAL_NO_AUTH_ACTION_COUNT = 0
                print("AUTH", flush=True)
            elif line.strip() == "noauth":
                settings.INITIAL_NO_AUTH_ACTION_COUNT = float("inf")
                print("NOAUTH", flush=True)
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
