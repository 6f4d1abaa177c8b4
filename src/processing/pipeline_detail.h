// Inner step of the pipeline, declared for the unit and its tests.
#pragma once

#include <string>

#include "processing/pipeline.h"

namespace kalvido::pipeline::detail {

// The upload, signing in once more when the service refuses the token.
nlohmann::json _process_with_relogin(api::HttpClient& client, const config::Settings& settings,
                                     SessionState& state, const std::string& file_bytes,
                                     const std::string& filename);

}  // namespace kalvido::pipeline::detail
