"""100,000 spans through the facade bridge, the batch processor and OTLP/HTTP
to a local receiver (native program bench_observability), beside
opentelemetry-sdk with its OTLP/HTTP exporter sending the same number of
spans to the same receiver. Both queues are sized to hold every span, so
the receiver must decode the same content from each. Goal: >= 20x the
reference's spans per second.

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from benchlib import build_dir, verdict

SPANS = 100_000
GOAL = 20.0


class Receiver(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.bodies = []

    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/v1/traces"

    def take(self):
        with self.lock:
            out, self.bodies = self.bodies, []
        return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as collectors serve it

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        with self.server.lock:
            self.server.bodies.append(body)
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def decoded(bodies):
    """(span count, names, attribute keys) of what the receiver got."""
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
    n, names, keys = 0, set(), set()
    for b in bodies:
        msg = ExportTraceServiceRequest()
        msg.ParseFromString(b)
        for rs in msg.resource_spans:
            for ss in rs.scope_spans:
                for s in ss.spans:
                    n += 1
                    names.add(s.name)
                    keys.update(kv.key for kv in s.attributes if kv.key in ("i", "kind"))
    return n, names, keys


def reference(url):
    from opentelemetry import trace
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=url), max_queue_size=SPANS * 2))
    tracer = provider.get_tracer("quorvane")
    t0 = time.perf_counter()
    for i in range(SPANS):
        with tracer.start_as_current_span("work") as span:
            span.set_attribute("i", i)
            span.set_attribute("kind", "bench")
    provider.shutdown()
    return SPANS / (time.perf_counter() - t0)


def main() -> None:
    with Receiver() as rx:
        threading.Thread(target=rx.serve_forever, daemon=True).start()
        env = dict(os.environ, OTEL_BSP_MAX_QUEUE_SIZE=str(SPANS * 2))
        out = subprocess.run([str(build_dir() / "bench" / "bench_observability"), "spans", rx.url(), str(SPANS)],
                             check=True, capture_output=True, text=True, env=env)
        ours = json.loads(out.stdout)["spans_per_s"]
        ours_content = decoded(rx.take())
        ref = reference(rx.url())
        ref_content = decoded(rx.take())
        rx.shutdown()
    ratio = ours / ref
    same = ours_content == ref_content
    print(f"{SPANS} spans to OTLP/HTTP: ours {ours:,.0f} spans/s, opentelemetry-sdk {ref:,.0f} spans/s "
          f"-> {ratio:.1f}x (goal >= {GOAL}x: {verdict(ratio >= GOAL)}); decoded content equal: {same} "
          f"({ours_content[0]} vs {ref_content[0]} spans)")


if __name__ == "__main__":
    main()
