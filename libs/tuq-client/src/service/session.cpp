/*
 * Converts a session to and from JSON through one field table, so reading and writing use the same
 * names and reading refuses an unknown key. Claims are parsed without such a table, and a repeated
 * key there keeps its last value.
 */
#include "tuq/client/service/session.hpp"

namespace tuq::client {
namespace {

using json::field;

constexpr auto session_record =
    json::record<Session>("struct Session", json::UnknownKeys::refuse, field<&Session::id_token>("id_token"),
                          field<&Session::issuer>("issuer"), field<&Session::sub>("sub"), field<&Session::exp>("exp"));

}  // namespace

json::RecordDescriptor<Session> describe(json::Tag<Session>) { return session_record; }

json::Result<Session> parse_session_json(std::string_view text) { return json::decode<Session>(text); }

json::Result<std::string> write_session_json(const Session& session) { return json::encode(session); }

json::Result<json::Value> parse_claims_json(std::string_view payload) {
  return json::parse_value(payload, json::Duplicates::keep_last);
}

}  // namespace tuq::client
