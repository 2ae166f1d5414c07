#pragma once

// How a command signs in with a provider: as the test user the page names,
// or in the browser, whose provider's problems reach the page while the wait
// goes on.

#include <string>

#include "tuq/oidc/sign_in.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

// The work the page named (`work`), empty when it named none: a sign-in
// nobody named can't be stopped by a name.
std::string sign_in_work(Invocation& call);

// A blank test user name is no test user: the browser signs in. Each
// problem the sign-in provider reports meanwhile reaches the page as the
// event "sign-in-problem", {"work": the work's name, "words": the
// provider's words}.
oidc::SignInMethod sign_in_way(Invocation& call, const std::string& work);

}  // namespace tuq::shell::bodies
