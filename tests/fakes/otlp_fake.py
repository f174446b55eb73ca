"""An OTLP/HTTP trace receiver on FakeServer: records every export request
and decodes its protobuf body with opentelemetry-proto."""

from typing import Optional

from fakes.fake_http import FakeServer, Reply

TRACES_PATH = "/v1/traces"


class OtlpReceiver(FakeServer):
    """Answers POST /v1/traces with `status` (200 by default)."""

    def __init__(self, status: int = 200, path: str = TRACES_PATH, **kwargs):
        super().__init__(**kwargs)
        self.path = path
        self.route("POST", path, Reply(status=status, body=b"", headers={"content-type": "application/x-protobuf"}))

    def traces_url(self) -> str:
        return self.url(self.path)

    def exports(self, path: Optional[str] = None) -> list:
        """The decoded ExportTraceServiceRequest of every request to `path`."""
        from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
        out = []
        for req in self.requests:
            if req.path != (path or self.path):
                continue
            msg = ExportTraceServiceRequest()
            msg.ParseFromString(req.body)
            out.append(msg)
        return out

    def spans(self) -> list:
        """(resource attributes dict, scope name, span) of every span received."""
        out = []
        for msg in self.exports():
            for rs in msg.resource_spans:
                res = {kv.key: kv.value.string_value for kv in rs.resource.attributes}
                for ss in rs.scope_spans:
                    for span in ss.spans:
                        out.append((res, ss.scope.name, span))
        return out
