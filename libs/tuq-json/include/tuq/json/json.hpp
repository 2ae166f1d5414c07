#pragma once

#include "tuq/json/codec.hpp"
#include "tuq/json/error.hpp"
#include "tuq/json/reader.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/json/value.hpp"
#include "tuq/json/writer.hpp"
