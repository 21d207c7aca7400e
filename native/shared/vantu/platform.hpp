// What the machine side says to the platform, in one place: REST and
// WebSocket addresses with percent-encoded segments, the request layer's
// calls, and the dicts of session messages and notifications in their wire
// key order (json keeps insertion order, so the order here is the order on
// the wire).
//
// A module that includes this binds the neighbours `config`, `constants`,
// `errors` and `HttpRequest`; they are looked up at every call, so a changed
// base URL or a replaced request class applies to the next message.
#pragma once

#include <vrt/vrt.hpp>

#include <initializer_list>
#include <string_view>

namespace vantu::service {

namespace nb = nanobind;
using namespace vrt::literals;

// The types of a training session's messages: the session's command prefix,
// "_", then the command or status.
constexpr std::string_view TRAINING_TYPE_START = "TRAINING_SESSION_EXPERIMENT_API_";
constexpr std::string_view TRAINING_COMMAND_PREFIX = TRAINING_TYPE_START.substr(0, TRAINING_TYPE_START.size() - 1);

// A protocol name of the `constants` module: `constant("START"_n)`.
inline nb::object constant(nb::handle name) { return nb::getattr(VRT_G("constants"), name); }

// One piece of an address: a literal ("/projects/") as it is, or a value from
// the platform or a caller, as str(value) percent-encoded, so that it stays
// one path segment ("a/b" becomes "a%2Fb"; ordinary ids are unchanged).
struct segment {
    nb::object text;
    segment(const char* literal) : text(vrt::text(literal)) {}
    segment(nb::handle value) : text(vrt::url_quote(value)) {}
};

namespace detail {
inline nb::object join_url(nb::handle base, std::initializer_list<segment> parts) {
    nb::object url = vrt::str(base);
    for (const segment& p : parts) url = vrt::join({url, p.text});
    return url;
}
}  // namespace detail

// API_BASE_URL followed by the parts.
inline nb::object api_url(std::initializer_list<segment> parts) {
    return detail::join_url(VRT_G("config").attr("API_BASE_URL"_n), parts);
}

// WS_API_BASE_URL followed by the parts.
inline nb::object ws_url(std::initializer_list<segment> parts) {
    return detail::join_url(VRT_G("config").attr("WS_API_BASE_URL"_n), parts);
}

// `HttpRequest(url, with_auth=True, retry=True[, data=data]).<method>()`: the
// pair (status code, response data). Without `data` the keyword is left out,
// not passed as None.
inline nb::object request(nb::handle url, const char* method, nb::handle data = nb::handle()) {
    using namespace nb::literals;
    nb::object http = VRT_G("HttpRequest");
    nb::object req = data.is_valid() ? http(url, "with_auth"_a = true, "retry"_a = true, "data"_a = data)
                                     : http(url, "with_auth"_a = true, "retry"_a = true);
    return req.attr(method)();
}

// A request whose error answer is raised by the connectors' error check; the
// response data otherwise.
inline nb::object checked_request(nb::handle url, const char* method, nb::handle data = nb::handle()) {
    auto [status_code, response] = vrt::unpack<2>(request(url, method, data));
    VRT_G("errors").attr("__raise_request_errors_if_present"_n)(status_code, response);
    return response;
}

// ---------------------------------------------------------------- messages

// A session message: subfield, namespace, data, channel name.
inline nb::dict session_message(nb::handle subfield, nb::handle ns, nb::handle data, nb::handle channel_name) {
    return vrt::dict_of(
        {{"subfield"_n, subfield}, {"namespace"_n, ns}, {"data"_n, data}, {"channel_name"_n, channel_name}});
}

// The data of a status, download-progress, metrics-update or conflict
// message: type, content and, when one is given (not None), the experiment.
inline nb::dict typed_content(nb::handle type, nb::handle content, nb::handle experiment_id = nb::handle()) {
    nb::dict data = vrt::dict_of({{"type"_n, type}, {"content"_n, content}});
    if (experiment_id.is_valid() && !experiment_id.is_none()) vrt::setitem(data, "experiment_id"_n, experiment_id);
    return data;
}

// The data of a response message: type, then the response's type and content.
inline nb::dict response_data(nb::handle type, nb::handle response_type, nb::handle content) {
    nb::dict response = vrt::dict_of({{"type"_n, response_type}, {"content"_n, content}});
    return vrt::dict_of({{"type"_n, type}, {"response"_n, response}});
}

// The body of an experiment notice or metrics post on the REST API: the
// layout of a session message without a channel, whose data always holds
// the experiment (None included) as it was given, not as text.
inline nb::dict experiment_notice(nb::handle subfield, nb::handle ns, nb::handle type, nb::handle content,
                                  nb::handle experiment_id) {
    nb::dict data = vrt::dict_of({{"type"_n, type}, {"content"_n, content}, {"experiment_id"_n, experiment_id}});
    nb::dict inner = vrt::dict_of({{"subfield"_n, subfield}, {"namespace"_n, ns}, {"data"_n, data}});
    return vrt::dict_of({{"content"_n, inner}});
}

// Whether the status code of a request's answer is a success (2xx).
inline bool succeeded(nb::handle status_code) {
    if (!vrt::is_int(status_code)) return false;
    long long code = vrt::as_integer(status_code);
    return code >= 200 && code < 300;
}

// A notification (no subfield): namespace NOTIFICATION, data with the kind
// (a protocol name such as ERROR) and message, channel name.
inline nb::dict notification(nb::handle kind, nb::handle message_text, nb::handle channel_name) {
    nb::dict data = vrt::dict_of({{"type"_n, kind}, {"message"_n, message_text}});
    return vrt::dict_of(
        {{"namespace"_n, constant("NOTIFICATION"_n)}, {"data"_n, data}, {"channel_name"_n, channel_name}});
}

}  // namespace vantu::service
