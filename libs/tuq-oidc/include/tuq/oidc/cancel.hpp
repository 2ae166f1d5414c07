#pragma once

// The sign-in's cancel signal is the client's, shared with the open of a file.

#include "tuq/client/service/cancel.hpp"

namespace tuq::oidc {

using client::CancelSignal;
using client::StopCondition;
using client::wait_for;
using client::WaitEnd;

}  // namespace tuq::oidc
