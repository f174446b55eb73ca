// The chat-model classes of quorvane.providers and their stream iterator.
// Other areas take a chat-model object's model with model_from_py (model_arg.hpp) and
// hand streams to Python with new_chat_stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"
#include "py/frame/wait.hpp"

namespace qv::py {

// What every provider object holds: the model text given to the
// constructor (shown by __repr__) and the model every call goes through.
struct ProviderFields {
  std::string model;
  core::ChatModelPtr inner;
};

struct OpenAIChatObject : ProviderFields {};
struct OpenAIResponsesObject : ProviderFields {};
struct AnthropicChatObject : ProviderFields {};
struct GeminiChatObject : ProviderFields {};
struct BedrockChatObject : ProviderFields {};
struct BedrockConverseChatObject : ProviderFields {};
struct CohereChatObject : ProviderFields {};

// The receiving end of one stream's channel, behind a lock.
struct ChatStreamSlot;
struct ChatStreamObject {
  ProcessBound<ChatStreamSlot> receiver;
};

template <>
ClassDef& class_def<OpenAIChatObject>();
template <>
ClassDef& class_def<OpenAIResponsesObject>();
template <>
ClassDef& class_def<AnthropicChatObject>();
template <>
ClassDef& class_def<GeminiChatObject>();
template <>
ClassDef& class_def<BedrockChatObject>();
template <>
ClassDef& class_def<BedrockConverseChatObject>();
template <>
ClassDef& class_def<CohereChatObject>();
template <>
ClassDef& class_def<ChatStreamObject>();

// The preset functions' static definitions, for the package table.
PyMethodDef* ollama_chat_def();
PyMethodDef* groq_chat_def();
PyMethodDef* together_chat_def();
PyMethodDef* mistral_chat_def();
PyMethodDef* deepseek_chat_def();
PyMethodDef* xai_chat_def();
PyMethodDef* fireworks_chat_def();

// The messages, temperature and max_tokens of a chat call (parameters 0, 1
// and 2), converted in that order with every argument check before any
// message is read.
struct ChatCallArgs {
  std::vector<core::Message> messages;
  core::ChatOptions options;
};
ChatCallArgs chat_call_args(const Signature::Args& a);

// Whole seconds from Python as a client's timeout.
std::chrono::milliseconds timeout_of(std::uint64_t seconds);
// The `timeout_s` argument at `i`: 120 seconds when absent (None is refused).
std::chrono::milliseconds timeout_arg(const Signature::Args& a, std::size_t i);

// Starts streaming `model` on the shared runtime and returns a new
// ChatStream over it; never waits. Needs the lock.
// With StreamMode::Async, an async iterator over it instead.
Ref new_chat_stream(core::ChatModelPtr model, std::vector<core::Message> messages, core::ChatOptions options,
                    StreamMode mode = StreamMode::Sync);

// The stream-event dict of one event. Needs the lock.
Ref chat_stream_event_to_py(const core::ChatStreamEvent& event);

}  // namespace qv::py
