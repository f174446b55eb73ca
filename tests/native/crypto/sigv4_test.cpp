#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "crypto/digest.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sigv4.hpp"

namespace qv::crypto {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;

std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms};
}

const AwsCredentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};

SigV4Request bedrock_request(std::string_view body) {
  SigV4Request r;
  r.method = "POST";
  r.host = "bedrock-runtime.us-east-1.amazonaws.com";
  r.path = "/model/x/invoke";
  r.payload = body;
  r.headers = {{"content-type", "application/json"}};
  r.region = "us-east-1";
  r.service = "bedrock";
  r.timestamp = at(2024, 3, 5, 7, 8, 9);
  return r;
}

TEST(SigV4, PublishedSigningKeyAndSignature) {
  // The derived-key example of AWS's documentation.
  EXPECT_EQ(hex_lower(sigv4_signing_key(kExample.secret_access_key, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  // "get-vanilla" of the published test suite: its string to sign and signature.
  const std::string sts =
      "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
      "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63";
  EXPECT_EQ(hex_lower(sha256("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                             "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")),
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  const auto key = sigv4_signing_key(kExample.secret_access_key, "20150830", "us-east-1", "service");
  EXPECT_EQ(hex_lower(hmac_sha256(key, sts)), "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// Golden values produced by botocore's SigV4Auth (with x-amz-content-sha256
// set to the payload hash so that it is signed, as this signer always does).
TEST(SigV4, MatchesBotocore) {
  struct Case {
    const char* name;
    AwsCredentials creds;
    const char* method;
    const char* host;
    const char* path;
    const char* query;
    std::string body;
    bool content_type;
    const char* region;
    const char* service;
    std::chrono::system_clock::time_point when;
    const char* authorization;
    const char* date;
  };
  const Case cases[] = {
      {"bedrock_invoke", kExample, "POST", "bedrock-runtime.us-east-1.amazonaws.com",
       "/model/anthropic.claude-3-haiku-20240307-v1%253A0/invoke", "",
       R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":10,"messages":[]})", true, "us-east-1", "bedrock",
       at(2024, 3, 5, 7, 8, 9, 123),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240305/us-east-1/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=cc42398159e1649f0b81a982a4b5880a83471aa9e904846398cac695b3d0e887",
       "20240305T070809Z"},
      {"bedrock_converse_token",
       {"ASIAQEXAMPLE", "secret/with+chars", "FQoGZXIvYXdzEJr//////////token=="},
       "POST", "bedrock-runtime.eu-west-3.amazonaws.com", "/model/meta.llama3-70b-instruct-v1%253A0/converse", "",
       R"({"inferenceConfig":{"maxTokens":4096},"messages":[{"content":[{"text":"hi"}],"role":"user"}]})", true,
       "eu-west-3", "bedrock", at(2023, 12, 31, 23, 59, 59, 999),
       "AWS4-HMAC-SHA256 Credential=ASIAQEXAMPLE/20231231/eu-west-3/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=5217d182ed088441427c85b047e9140804790433da737df7d981e79c1e7baac4",
       "20231231T235959Z"},
      {"s3_get_query", kExample, "GET", "localhost:9000", "/my-bucket/a%2520b/c.txt", "list-type=2&prefix=docs%2F",
       "", false, "us-west-2", "s3", at(2015, 8, 30, 12, 36, 0),
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-west-2/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=01ef0a70de9f5adf8336de6a8687f06839e6fc8a581c782a6fa86e7365bd7dbe",
       "20150830T123600Z"},
      // "AWS4" plus an 80-byte secret exceeds the HMAC block; host with a port.
      {"long_secret_port", {"AK", std::string(80, 'S'), "tok"}, "POST", "127.0.0.1:8080", "/model/x/invoke", "",
       "{}", true, "ap-south-1", "bedrock", at(2000, 2, 29, 0, 0, 0),
       "AWS4-HMAC-SHA256 Credential=AK/20000229/ap-south-1/bedrock/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
       "Signature=10c79253d03d4413048012c793f3480c5f900410e1a54d5b30468085627fbdf6",
       "20000229T000000Z"},
  };
  for (const auto& c : cases) {
    SigV4Request r;
    r.method = c.method;
    r.host = c.host;
    r.path = c.path;
    r.query = c.query;
    r.payload = c.body;
    if (c.content_type) r.headers = {{"content-type", "application/json"}};
    r.region = c.region;
    r.service = c.service;
    r.timestamp = c.when;
    const SigV4Headers h = sigv4_sign(c.creds, r);
    EXPECT_EQ(h.authorization, c.authorization) << c.name;
    EXPECT_EQ(h.x_amz_date, c.date) << c.name;
    EXPECT_EQ(h.x_amz_content_sha256, hex_lower(sha256(c.body))) << c.name;
    EXPECT_EQ(h.x_amz_security_token, c.creds.session_token) << c.name;
  }
}

TEST(SigV4, CanonicalRequestLayoutWithEmptyPayloadAndQuery) {
  SigV4Request r = bedrock_request("");
  r.method = "post";  // upper-cased when signed
  r.headers = {{"Content-Type", "  application/json\t"}};
  const auto d = sigv4_sign_details(kExample, r);
  const char* empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string want_creq = fmt::format(
      "POST\n/model/x/invoke\n\n"
      "content-type:application/json\n"
      "host:bedrock-runtime.us-east-1.amazonaws.com\n"
      "x-amz-content-sha256:{0}\n"
      "x-amz-date:20240305T070809Z\n\n"
      "content-type;host;x-amz-content-sha256;x-amz-date\n{0}",
      empty_hash);
  EXPECT_EQ(d.canonical_request, want_creq);
  EXPECT_EQ(d.headers.x_amz_content_sha256, empty_hash);
  EXPECT_EQ(d.string_to_sign, fmt::format("AWS4-HMAC-SHA256\n20240305T070809Z\n20240305/us-east-1/bedrock/aws4_request\n{}",
                                          hex_lower(sha256(d.canonical_request))));
  EXPECT_EQ(d.signature.size(), 64u);
  EXPECT_FALSE(d.headers.x_amz_security_token.has_value());
}

TEST(SigV4, SessionTokenIsSignedLastAndEmptyTokenStillCounts) {
  for (const std::string token : {"tok", ""}) {
    AwsCredentials creds = kExample;
    creds.session_token = token;
    const auto d = sigv4_sign_details(creds, bedrock_request("{}"));
    EXPECT_EQ(d.signed_headers, "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
    EXPECT_NE(d.canonical_request.find("\nx-amz-security-token:" + token + "\n\n"), std::string::npos);
    EXPECT_EQ(d.headers.x_amz_security_token, token);
  }
}

TEST(SigV4, HeaderNamesLowerCasedValuesTrimmedOfUnicodeSpaceAndSortStable) {
  SigV4Request r = bedrock_request("{}");
  r.headers = {{"X-Custom", "\xc2\xa0 first \xe3\x80\x80"},  // NBSP and ideographic space around
               {"content-type", "application/json"},
               {"x-custom", "\x0b second\xe2\x80\xa8"},  // vertical tab, line separator
               {"X-A", " inner  spaces kept "}};
  const auto d = sigv4_sign_details(kExample, r);
  EXPECT_NE(d.canonical_request.find("x-a:inner  spaces kept\n"), std::string::npos);
  EXPECT_NE(d.canonical_request.find("x-amz-date:20240305T070809Z\nx-custom:first\nx-custom:second\n\n"),
            std::string::npos)
      << d.canonical_request;
  EXPECT_EQ(d.signed_headers, "content-type;host;x-a;x-amz-content-sha256;x-amz-date;x-custom;x-custom");
}

TEST(SigV4, DatesComeFromOneInstantWithFractionsDropped) {
  struct Case {
    std::chrono::system_clock::time_point t;
    const char* long_date;
  };
  const Case cases[] = {
      {at(2023, 12, 31, 23, 59, 59, 999), "20231231T235959Z"},
      {at(2024, 1, 1, 0, 0, 0), "20240101T000000Z"},
      {at(1970, 1, 1, 0, 0, 0), "19700101T000000Z"},
      {at(1969, 12, 31, 23, 59, 59), "19691231T235959Z"},
      {at(2100, 3, 1, 12, 0, 0), "21000301T120000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amz_long_date(c.t), c.long_date);
    SigV4Request r = bedrock_request("");
    r.timestamp = c.t;
    const auto h = sigv4_sign(kExample, r);
    EXPECT_EQ(h.x_amz_date, c.long_date);
    EXPECT_NE(h.authorization.find(fmt::format("/{}/us-east-1/", std::string_view(c.long_date, 8))),
              std::string::npos);
  }
}

TEST(AwsUriEncode, KeepsUnreservedAndEscapesBytes) {
  struct Case {
    const char* in;
    bool encode_slash;
    const char* out;
  };
  const Case cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"v2:0 x", false, "v2%3A0%20x"},
      {"\xc3\xa9", false, "%C3%A9"},
      {"100%", false, "100%25"},
      {"+=&?#", true, "%2B%3D%26%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(aws_uri_encode(c.in, c.encode_slash), c.out) << c.in;
  // Encoding twice turns each escape's "%" into "%25", the canonical URI rule.
  EXPECT_EQ(aws_uri_encode(aws_uri_encode("/model/amazon.titan-embed-text-v2:0/invoke", false), false),
            "/model/amazon.titan-embed-text-v2%253A0/invoke");
}

}  // namespace
}  // namespace qv::crypto
