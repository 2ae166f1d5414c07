#pragma once

#include "tuq/protocol/wire/account.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/decode.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"
#include "tuq/protocol/wire/release.hpp"
#include "tuq/protocol/wire/service.hpp"
#include "tuq/protocol/wire/text.hpp"
