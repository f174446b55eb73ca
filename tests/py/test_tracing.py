"""quorvane.tracing: console and OTLP/HTTP export of the graph's node spans,
re-installation, header handling, the environment variables and the
LangSmith key. Export is process-wide, so each case runs in a child."""

import os
import subprocess
import sys
import textwrap

import pytest

from bounded import bound, service_env
from quorvane import tracing
from fakes.otlp_fake import OtlpReceiver

HERE = os.path.dirname(os.path.abspath(__file__))
GRAPH = """
from quorvane import tracing
from quorvane.graph import StateGraph

def run_graph():
    g = StateGraph()
    g.add_node("a", lambda s: {"seen": ["a"]})
    g.add_node("b", lambda s: {"seen": ["b"]})
    g.set_entry("a")
    g.add_edge("a", "b")
    return g.compile().invoke({"seen": []})
"""


def child(code, env=None, timeout=60):
    """Runs `code` after the graph helper in a fresh interpreter."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("OTEL_") and k != "QUORVANE_LOG"}
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in [os.environ.get("PYTHONPATH", ""), os.path.dirname(HERE)] if p)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", GRAPH + textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=bound(timeout))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout, proc.stderr


def test_functions_and_signatures():
    assert tracing.__all__ == ["init_otlp", "init_stdout", "init_langsmith", "init_otlp_http", "shutdown"]
    assert tracing.init_stdout.__text_signature__ == '(service_name="quorvane")'
    assert tracing.init_otlp_http.__text_signature__ == "(endpoint, service_name, headers)"
    assert tracing.init_langsmith.__text_signature__ == '(api_key, project_name="quorvane")'
    tracing.shutdown()
    tracing.shutdown()
    with pytest.raises(TypeError):
        tracing.shutdown(x=1)


@pytest.mark.parametrize("call, message", [
    (lambda: tracing.init_stdout(service_name=None), "argument 'service_name'"),
    (lambda: tracing.init_otlp_http("http://127.0.0.1:1/v1/traces", "s", [("a", "b")]), "argument 'headers'"),
    (lambda: tracing.init_otlp_http("http://127.0.0.1:1/v1/traces", "s", {"a": 1}), "'int' object"),
    (lambda: tracing.init_langsmith(None), "argument 'api_key'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


def test_console_prints_the_resource_once_then_every_span():
    out, _ = child("""
        tracing.init_stdout("svc")
        run_graph()
        tracing.shutdown()
        run_graph()  # after shutdown nothing is printed
    """)
    assert out.count("Spans\n") == 2
    assert out.count("Resource\n") == 1
    assert "\t ->  service.name=svc\n" in out
    blocks = out.split("Spans\n")[1:]
    assert blocks[0].startswith("Resource\n\t ->  service.name=svc\nSpan #0\n\tInstrumentation Scope\n"
                                "\t\tName         : quorvane\n\n\tName        : node\n")
    for block, node, step in zip(blocks, "ab", "12"):
        assert f"\t\t ->  name: {node}\n" in block
        assert f"\t\t ->  step: {step}\n" in block
        assert "\tKind        : Internal\n" in block
        assert "\tStatus: Unset\n" in block


def test_otlp_http_spans_decode_with_the_reference_schema():
    with OtlpReceiver() as rx:
        child(f"""
            tracing.init_otlp_http({rx.traces_url()!r}, "svc", {{"x-token": "abc%41", "bad name": "v", "x-raw": "50%zz"}})
            run_graph()
            tracing.shutdown()
        """)
        spans = rx.spans()
        assert [s.name for _, _, s in spans] == ["node", "node"]
        for res, scope, span in spans:
            assert res == {"service.name": "svc"}
            assert scope == "quorvane"
            assert len(span.trace_id) == 16 and len(span.span_id) == 8 and span.parent_span_id == b""
            assert span.kind == 1
            assert 0 < span.start_time_unix_nano <= span.end_time_unix_nano
        attrs = [{kv.key: kv.value for kv in s.attributes} for _, _, s in spans]
        assert [a["name"].string_value for a in attrs] == ["a", "b"]
        assert [a["step"].int_value for a in attrs] == [1, 2]
        req = rx.requests[0]
        assert req.headers["content-type"] == "application/x-protobuf"
        assert req.headers["x-token"] == "abcA", "percent escapes are decoded"
        assert req.headers["x-raw"] == "50%zz", "a value with a broken escape goes unchanged"
        assert "bad name" not in req.headers


def test_spans_carry_their_source_location_and_busy_and_idle_time():
    with OtlpReceiver() as rx:
        child(f"""
            import time
            tracing.init_otlp_http({rx.traces_url()!r}, "svc", {{}})
            g = StateGraph()
            g.add_node("slow", lambda s: time.sleep(0.25) or {{"seen": ["slow"]}})
            g.set_entry("slow")
            g.compile().invoke({{"seen": []}})
            tracing.shutdown()
        """)
        [(_, _, span)] = rx.spans()
    attrs = {kv.key: kv.value for kv in span.attributes}
    assert attrs["code.filepath"].string_value == "src/graph/scheduler_impl.hpp"
    assert attrs["code.namespace"].string_value.startswith("qv::graph")
    assert attrs["code.lineno"].int_value > 0
    assert attrs["thread.name"].string_value and attrs["thread.id"].int_value > 0
    # The node's body runs while the span's task waits for it: the sleep is
    # idle time, and busy time is only what the task itself ran.
    busy, idle = attrs["busy_ns"].int_value, attrs["idle_ns"].int_value
    assert idle >= 250_000_000
    assert 0 < busy
    assert not span.links


def test_reinstallation_and_shutdown_then_init_lose_no_spans():
    with OtlpReceiver() as first, OtlpReceiver() as second, OtlpReceiver() as third:
        child(f"""
            tracing.init_otlp_http({first.traces_url()!r}, "one", {{}})
            run_graph()
            tracing.init_otlp_http({second.traces_url()!r}, "two", {{}})
            run_graph()
            tracing.shutdown()
            tracing.init_otlp_http({third.traces_url()!r}, "three", {{}})
            run_graph()
            tracing.shutdown()
        """)
        for rx, name in [(first, "one"), (second, "two"), (third, "three")]:
            got = rx.spans()
            assert len(got) == 2, name
            assert all(res == {"service.name": name} for res, _, _ in got)


def test_a_failed_installation_keeps_the_earlier_provider():
    with OtlpReceiver() as rx:
        out, _ = child(f"""
            tracing.init_otlp_http({rx.traces_url()!r}, "kept", {{}})
            try:
                tracing.init_otlp_http("not a url", "x", {{}})
            except RuntimeError as e:
                print(e)
            run_graph()
            tracing.shutdown()
        """)
        assert out.startswith("otlp exporter build: ")
        assert len(rx.spans()) == 2


def test_endpoint_variables_win_and_the_path_is_appended():
    with OtlpReceiver() as rx, OtlpReceiver() as unused:
        child(f"""
            tracing.init_otlp_http({unused.traces_url()!r}, "svc", {{}})
            run_graph()
            tracing.shutdown()
        """, env={"OTEL_EXPORTER_OTLP_ENDPOINT": rx.url(""), "OTEL_EXPORTER_OTLP_HEADERS": "k1=v1"})
        assert unused.requests == []
        assert len(rx.spans()) == 2
        assert rx.requests[0].headers["k1"] == "v1"


def test_langsmith_key_never_follows_the_otlp_variables():
    with OtlpReceiver() as rx:
        _, err = child("""
            tracing.init_langsmith("ls-secret-key", "proj")
            run_graph()
            tracing.shutdown()
        """, env={"OTEL_EXPORTER_OTLP_ENDPOINT": rx.url(""), "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": rx.traces_url(),
                  "OTEL_BSP_EXPORT_TIMEOUT": "2000", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT": "1"})
        assert not any("x-api-key" in r.headers for r in rx.requests)
        assert "ls-secret-key" not in err


def test_failed_exports_are_reported_without_secrets():
    with OtlpReceiver(status=500) as rx:
        _, err = child(f"""
            tracing.init_otlp_http({rx.traces_url()!r}, "svc", {{"authorization": "Bearer sk-hidden"}})
            run_graph()
            tracing.shutdown()
        """)
        assert len(rx.requests) == 1
        assert "OpenTelemetry trace error occurred. " in err
        assert "sk-hidden" not in err and rx.traces_url() not in err


def test_level_filter_keeps_info_spans_by_default_and_honours_the_variable():
    with OtlpReceiver() as rx:
        child(f"""
            tracing.init_otlp_http({rx.traces_url()!r}, "svc", {{}})
            run_graph()
            tracing.shutdown()
        """, env={"QUORVANE_LOG": "warn"})
        assert rx.spans() == []


GRPC_COLLECTOR = """
import base64, json, sys
from concurrent import futures
import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as pb
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2_grpc as pbg

code = getattr(grpc.StatusCode, sys.argv[1]) if sys.argv[1] else None
kept = []

class Servicer(pbg.TraceServiceServicer):
    def Export(self, request, context):
        kept.append(base64.b64encode(request.SerializeToString()).decode())
        if code is not None:
            context.abort(code, sys.argv[2])
        return pb.ExportTraceServiceResponse()

server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
pbg.add_TraceServiceServicer_to_server(Servicer(), server)
print(server.add_insecure_port("127.0.0.1:0"), flush=True)
server.start()
for line in sys.stdin:  # each line asks for what was kept so far
    print(json.dumps(kept), flush=True)
server.stop(None)
"""


class GrpcCollector:
    """A grpcio server on 127.0.0.1 serving TraceService/Export, answering
    with `code` (a grpc.StatusCode name) and keeping every request. It runs
    in a child of its own: grpcio's threads are not instrumented, and with
    them in this process every child it forks later met them too."""

    def __init__(self, code=None, detail=""):
        self.proc = subprocess.Popen([sys.executable, "-c", GRPC_COLLECTOR, code or "", detail],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=service_env())
        self.port = int(self.proc.stdout.readline())

    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def requests(self):
        # The server keeps a request before it answers, so everything a
        # finished export sent is here.
        import base64
        import json
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2 as pb

        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return [pb.ExportTraceServiceRequest.FromString(base64.b64decode(r))
                for r in json.loads(self.proc.stdout.readline())]

    def spans(self):
        return [(kv, s) for r in self.requests for rs in r.resource_spans
                for kv in [{a.key: a.value.string_value for a in rs.resource.attributes}]
                for ss in rs.scope_spans for s in ss.spans]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=bound(30))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def grpc_collector():
    made = []

    def make(**kw):
        c = GrpcCollector(**kw)
        made.append(c)
        return c
    yield make
    for c in made:
        c.close()


def test_children_start_after_a_grpc_export(grpc_collector):
    # Every later test's child (a database, a bounded case) is forked from
    # this process: a gRPC library's threads left in it once made a
    # sanitizer stop each such child as it started, far from here.
    col = grpc_collector()
    child(f"""
        tracing.init_otlp({col.url()!r}, "svc")
        run_graph()
        tracing.shutdown()
    """)
    r = subprocess.run([sys.executable, "-c", "print('started')"], capture_output=True, text=True, timeout=bound(60))
    assert (r.returncode, r.stdout) == (0, "started\n"), r.stderr


@pytest.mark.parametrize("compression", [None, "gzip"])
def test_otlp_grpc_export_reaches_a_grpc_server(grpc_collector, compression):
    col = grpc_collector()
    env = {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION": compression} if compression else {}
    child(f"""
        tracing.init_otlp({col.url()!r}, "grpc-svc")
        run_graph()
        tracing.shutdown()
    """, env=env)
    spans = col.spans()
    assert [s.name for _, s in spans] == ["node", "node"]
    assert all(res == {"service.name": "grpc-svc"} for res, _ in spans)
    # grpcio decompresses a gzip-flagged message itself (it would refuse one
    # flagged without a known encoding), so decoded spans prove the encoding.


def test_otlp_grpc_error_status_is_reported(grpc_collector):
    col = grpc_collector(code="UNAVAILABLE", detail="collector busy")
    _, err = child(f"""
        tracing.init_otlp({col.url()!r}, "svc")
        run_graph()
        tracing.shutdown()
    """)
    assert len(col.requests) == 1
    assert "OpenTelemetry trace error occurred. " in err and "status 14" in err and "collector busy" in err


def test_otlp_grpc_endpoint_variable_wins(grpc_collector):
    col = grpc_collector()
    child("""
        tracing.init_otlp("http://127.0.0.1:9", "svc")
        run_graph()
        tracing.shutdown()
    """, env={"OTEL_EXPORTER_OTLP_ENDPOINT": col.url()})
    assert len(col.spans()) == 2


@pytest.mark.parametrize("env, spans, service, dropped", [
    ({"OTEL_TRACES_SAMPLER": "always_off"}, 0, "", 0),
    ({"OTEL_TRACES_SAMPLER": "traceidratio", "OTEL_TRACES_SAMPLER_ARG": "1.0"}, 2, "", 0),
    # name and step kept; the code location, thread and busy/idle attributes dropped
    ({"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT": "2"}, 2, "", 7),
])
def test_sampler_limits_and_an_empty_service_name(env, spans, service, dropped):
    with OtlpReceiver() as rx:
        child(f"""
            tracing.init_otlp_http({rx.traces_url()!r}, {service!r}, {{}})
            run_graph()
            tracing.shutdown()
        """, env=env)
        got = rx.spans()
        assert len(got) == spans
        for res, _, span in got:
            assert res == {"service.name": service}, "an empty name is kept, not replaced"
            assert span.dropped_attributes_count == dropped
            if dropped:
                assert len(span.attributes) == 2
