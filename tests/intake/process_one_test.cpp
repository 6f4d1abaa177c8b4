// One stable scan through the real pipeline: its log line and where the file ends up.
#include <gtest/gtest.h>

#include "common/channels.h"
#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

// Where the scan should end up: left in the scan folder, or moved into the done or failed
// subfolder.
enum class Place { Stays, Done, Failed };

// One row of the outcome table. process_replies and login_replies are queued in order on their
// routes. recorded_before rows are remembered as already seen before the scan is processed.
// csv_records is the number of CSV records expected afterwards.
struct OutcomeCase {
    const char* label;
    std::vector<FakeReply> process_replies;
    std::vector<FakeReply> login_replies;
    std::vector<nlohmann::json> recorded_before;
    std::string expected_last_message;
    Place place;
    int csv_records;
};

// Lets gtest print a case by its label instead of dumping the struct's bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.label;
}

class ProcessOneTest : public IntakeTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ProcessOneTest, LogsAndMovesByOutcome) {
    const auto& c = GetParam();
    for (const auto& reply : c.process_replies) service.queue_reply("/v1/process", reply);
    for (const auto& reply : c.login_replies) service.queue_reply("/v1/login", reply);
    // Remembering these rows first makes the pipeline treat them as repeats when the service
    // returns them again.
    for (const auto& row : c.recorded_before) seen_receipts::remember(row);

    // Notices left by setup are drained so the count below sees only this scan's notices.
    common::notice_queue().drain();
    const std::string name = "Лист 1.pdf";
    const auto file = scans / u8(name);
    // The explicit length of 17 is needed because the literal holds a NUL byte: 8 for "%PDF-1.4",
    // 1 for the NUL, 1 for 0xFF and 7 for " binary". Without the length, std::string would stop at
    // the NUL.
    write_file(file, std::string("%PDF-1.4\0\xff binary", 17));
    api::HttpClient client;
    client.set_timeouts(10, 10);
    pipeline::SessionState state{service.base_url(), "tok-1"};
    _process_one(client, settings(), state, file);

    const auto messages = channels.messages();
    // At least two messages are needed: the first announces the file and the last gives the
    // outcome.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), "Новый файл в папке: " + name);
    EXPECT_EQ(messages.back(), c.expected_last_message);

    const auto done = scans / u8(DONE_DIR_NAME) / u8(name);
    const auto failed = scans / u8(FAILED_DIR_NAME) / u8(name);
    // Exactly one of the three locations may hold the scan, the one the case names.
    EXPECT_EQ(fs::exists(file), c.place == Place::Stays);
    EXPECT_EQ(fs::exists(done), c.place == Place::Done);
    EXPECT_EQ(fs::exists(failed), c.place == Place::Failed);
    EXPECT_EQ(csv_records(), c.csv_records);

    // The tray hears of a scan moved to "Не удалось", with its reason, and of rows written.
    const std::vector<common::Notice> notices = common::notice_queue().drain();
    std::vector<common::Notice> failed_notices;
    bool written = false;
    for (const common::Notice& notice : notices) {
        if (notice.kind == common::Notice::Kind::ScanFailed) failed_notices.push_back(notice);
        if (notice.kind == common::Notice::Kind::TablesWritten) written = true;
    }
    // Only a scan moved to the failed subfolder raises a ScanFailed notice, and only one.
    ASSERT_EQ(failed_notices.size(), c.place == Place::Failed ? 1u : 0u);
    if (!failed_notices.empty()) {
        EXPECT_EQ(failed_notices[0].subject, name);
        EXPECT_FALSE(failed_notices[0].detail.empty());
        // The notice's detail must appear inside the last log message, so the tray and the log
        // give the same reason.
        EXPECT_NE(c.expected_last_message.find(failed_notices[0].detail), std::string::npos);
    }
    // A TablesWritten notice appears exactly when the case expects CSV records.
    EXPECT_EQ(written, c.csv_records > 0);

    // The scan leaves byte for byte.
    const auto uploads = service.requests_to("/v1/process");
    ASSERT_FALSE(uploads.empty());
    ASSERT_NE(uploads.front().part("file"), nullptr);
    // The upload must carry every byte, the NUL and 0xFF included, under the scan's own file name.
    EXPECT_EQ(uploads.front().part("file")->bytes, std::string("%PDF-1.4\0\xff binary", 17));
    EXPECT_EQ(uploads.front().part("file")->filename, name);
}

// Two distinct receipts shared by the cases below. first appears twice in one reply to produce a
// repeat.
const nlohmann::json first = receipt("17410", "1064.10");
const nlohmann::json second = receipt("17411", "50.00");

// In "recorded" the reply rows are first, second, first: 2 are written, the second first counts as
// 1 repeat, and the scan moves to done. In both repeat cases every row was remembered beforehand,
// so nothing is written but the scan still moves to done. A 422 detail or an empty rows array
// sends it to failed. A 401 followed by a refused login leaves it in place.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProcessOneTest,
    ::testing::Values(
        OutcomeCase{
            "recorded",
            {FakeReply::json(200, {{"rows", {first, second, first}}, {"unparsed_blocks", 3}})},
            {},
            {},
            "Лист 1.pdf: записано чеков 2, пропущено повторов 1, не разобрано минимум 3 - "
            "сверьте с листом",
            Place::Done,
            2},
        OutcomeCase{"all_repeats",
                    {FakeReply::json(200, {{"rows", {first, second}}})},
                    {},
                    {first, second},
                    "Лист 1.pdf: лист повторный, все чеки уже были записаны раньше (2)",
                    Place::Done,
                    0},
        OutcomeCase{"repeats_with_unread_codes",
                    {FakeReply::json(200, {{"rows", {first}}, {"unparsed_blocks", 2}})},
                    {},
                    {first},
                    "Лист 1.pdf: лист повторный, все чеки уже были записаны раньше (1), не "
                    "разобрано минимум 2 - сверьте с листом",
                    Place::Done,
                    0},
        OutcomeCase{"not_read_whole",
                    {FakeReply::json(422, {{"detail", "страницы после 50-й не прочитаны"}})},
                    {},
                    {},
                    "Не удалось обработать Лист 1.pdf: страницы после 50-й не прочитаны",
                    Place::Failed,
                    0},
        OutcomeCase{"nothing_recognised",
                    {FakeReply::json(200, {{"rows", nlohmann::json::array()}})},
                    {},
                    {},
                    "В файле Лист 1.pdf чеки не распознаны",
                    Place::Failed,
                    0},
        OutcomeCase{"account_rejected",
                    {FakeReply::json(401, {{"detail", "Токен отозван"}})},
                    {FakeReply::json(401, {{"detail", "Неверный пароль"}})},
                    {},
                    "Ошибка входа: Неверный пароль. Проверьте почту и пароль в настройках.",
                    Place::Stays,
                    0}),
    [](const auto& info) { return std::string(info.param.label); });

// A refusal with a plain-text body and no detail must still name the status code, and the scan
// goes to the failed subfolder.
TEST_F(IntakeTest, RefusalOfTheScanWithoutDetailIsToldPlainly) {
    service.set_reply("/v1/process", FakeReply::text(415, "unsupported"));
    const auto file = scans / u8("a.png");
    write_file(file, "png");
    api::HttpClient client;
    pipeline::SessionState state{service.base_url(), "tok-1"};
    _process_one(client, settings(), state, file);
    EXPECT_TRUE(channels.has_message(
        "Не удалось обработать a.png: сервис не принял скан (код ответа 415)"));
    EXPECT_TRUE(fs::exists(scans / u8(FAILED_DIR_NAME) / u8("a.png")));
}

// A server error, a success that is not JSON and an unknown route all count as trouble with the
// service, not the scan. Each one must return Wait, keep the file and log nothing from this call.
TEST_F(IntakeTest, ServiceFailureThatIsNotAboutTheScanKeepsIt) {
    const std::vector<FakeReply> replies = {FakeReply::text(500, "boom"),
                                            FakeReply::text(200, "not json"),
                                            FakeReply::text(404, "no such route")};
    for (const auto& reply : replies) {
        service.set_reply("/v1/process", reply);
        const auto file = scans / u8("a.png");
        write_file(file, "png");
        api::HttpClient client;
        pipeline::SessionState state{service.base_url(), "tok-1"};
        const auto leftover = _process_one(client, settings(), state, file, nullptr, false);
        EXPECT_EQ(leftover.kind, Leftover::Kind::Wait) << reply.status;
        EXPECT_TRUE(fs::exists(file)) << reply.status;
        EXPECT_TRUE(channels.messages().empty()) << "the run tells of the outage, once";
    }
    // None of the three replies may create the failed subfolder.
    EXPECT_FALSE(fs::exists(scans / u8(FAILED_DIR_NAME)));
}

// The file is never written, so reading it fails before any upload.
TEST_F(IntakeTest, UnreadableFileStaysWithoutUpload) {
    const auto file = scans / u8("gone.pdf");
    api::HttpClient client;
    pipeline::SessionState state{service.base_url(), "tok-1"};
    _process_one(client, settings(), state, file);
    const auto messages = channels.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Новый файл в папке: gone.pdf");
    // rfind with position 0 checks only the prefix, since the system's reason follows it.
    EXPECT_EQ(messages[1].rfind("Не удалось прочитать gone.pdf: ", 0), 0u) << messages[1];
    EXPECT_EQ(service.count("/v1/process"), 0u);
    EXPECT_FALSE(fs::exists(scans / u8(FAILED_DIR_NAME)));
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
