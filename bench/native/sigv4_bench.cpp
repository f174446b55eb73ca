// SigV4 signing cost per request: a Bedrock Converse call with a JSON body
// of the given size, a session token and two extra signed headers.
#include <iostream>

#include "common.hpp"
#include "crypto/sigv4.hpp"

int main(int argc, char** argv) {
  const std::size_t body_bytes = argc > 1 ? std::stoul(argv[1]) : 2048;
  std::string payload = R"({"messages":[{"role":"user","content":[{"text":")";
  while (payload.size() + 6 < body_bytes) payload.push_back('x');
  payload += "\"}]}]}";

  qv::crypto::AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session-token-example"};
  const std::string path = "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse";
  std::size_t sink = 0;
  const int per_round = 20000;
  double t = bench::best_round(
      [&] {
        for (int i = 0; i < per_round; ++i) {
          qv::crypto::SigV4Request req;
          req.method = "POST";
          req.host = "bedrock-runtime.us-east-1.amazonaws.com";
          req.path = path;
          req.payload = payload;
          req.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
          req.region = "us-east-1";
          req.service = "bedrock";
          req.timestamp = std::chrono::system_clock::now();
          auto h = qv::crypto::sigv4_sign(creds, req);
          sink += h.authorization.size();
        }
      },
      1.0, 3);
  bench::keep(sink);
  nlohmann::json r = {{"payload_bytes", payload.size()}, {"us_per_sign", t / per_round * 1e6}};
  std::cout << r.dump() << std::endl;
  return 0;
}
