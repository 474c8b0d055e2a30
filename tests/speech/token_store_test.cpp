// Voice and recogniser tokens in the registry store: what the platform registers, what a store file
// that already holds a token's key makes of it, and what the engine lists then read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/speech/sapi.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_registry.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"

namespace {

// Looks at speech tokens from two sides: SpEnumTokens lists them as objects, while StoreValue
// opens their keys through the registry calls. Voices pairs each voice token's id with the
// description the engine lists would show. The fixture reloads the store around each test, and the
// test that needs its own keys loads them before it first lists the voices. This path leaves out
// the root key, which StoreValue passes as a handle.
const char* kVoiceKey = "SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US";
// The same key as kVoiceKey, but with the root's name in front, as GetId returns it; the two must
// be changed together.
const char16_t* kVoiceId = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US";
// This id is a prefix of kVoiceId, so a lookup has to compare whole ids.
const char16_t* kBritishId = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en";

// A missing key and a missing value come back as different marker texts, so a failed comparison
// shows which of the two was absent.
std::string StoreValue(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char buffer[256] = {};
    DWORD size = sizeof(buffer), type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? buffer : "<no value>";
}

struct Listed {
    std::u16string id;
    std::string name;  // the description the engine lists read
};
// The result keeps the enumeration's order, which the tests rely on when they check the first
// voice. A failed enumeration is recorded and the callers' check for an empty list then stops the
// test.
std::vector<Listed> Voices() {
    std::vector<ISpObjectToken*> tokens;
    EXPECT_EQ(SpEnumTokens(SPCAT_VOICES, &tokens), S_OK);
    std::vector<Listed> out;
    for (ISpObjectToken* t : tokens) {
        char16_t* id = nullptr;
        Listed l;
        // A token that gives no id is still listed, with an empty one, so positions match those of
        // SpEnumTokens.
        if (SUCCEEDED(t->GetId(&id)) && id) l.id = id;
        CoTaskMemFree(id);
        if (!ReadTokenDescription(t, &l.name)) l.name = "<none>";
        out.push_back(l);
        t->Release();
    }
    return out;
}

class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override { vesmor_registry::LoadFromText(""); }
    void TearDown() override { vesmor_registry::LoadFromText(""); }
};

TEST_F(TokenStoreTest, VoicesAndTheRecogniserAreKeysWithTheirAttributes) {
    std::vector<Listed> voices = Voices();
    ASSERT_FALSE(voices.empty());
    EXPECT_EQ(voices[0].id, kVoiceId);
    const std::string attributes = std::string(kVoiceKey) + "\\Attributes";
    // The description is expected in three places: the key's default value, its value named 409
    // and the Name attribute.
    struct Row {
        std::string key;
        const char* value;
        const char* expected;
    } rows[] = {
        {kVoiceKey, "", "eSpeak English (America)"},   {kVoiceKey, "409", "eSpeak English (America)"},
        {attributes, "Name", "eSpeak English (America)"}, {attributes, "Gender", "Male"},
        {attributes, "Age", "Adult"},                  {attributes, "Language", "409"},
        {attributes, "Vendor", "eSpeak NG"},
    };
    for (const auto& row : rows) EXPECT_EQ(StoreValue(row.key, row.value), row.expected) << row.key << " " << row.value;
    std::vector<ISpObjectToken*> recognizers;
    ASSERT_EQ(SpEnumTokens(SPCAT_RECOGNIZERS, &recognizers), S_OK);
    // Exactly one is required, since only the first token is read and released below.
    ASSERT_EQ(recognizers.size(), 1u);
    std::string language;
    EXPECT_EQ(recognizers[0]->GetAttribute("Language", &language), S_OK);
    EXPECT_EQ(language, "409");
    recognizers[0]->Release();
    EXPECT_EQ(StoreValue("SOFTWARE\\Microsoft\\Speech\\Recognizers\\Tokens\\PocketSphinx-en-US\\Attributes", "Vendor"),
              "CMU Sphinx");
}

// A store file that already has a token's key keeps it whole: a key with only a default value is
// listed by that value, a key with neither value is not listed, a key no voice has is not listed.
TEST_F(TokenStoreTest, TheStoreFileWins) {
    // Four keys go in: the American voice with a default value, its attributes with Gender alone,
    // the British voice with no values, and a key that matches no voice.
    ASSERT_EQ(vesmor_registry::LoadFromText("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US]\n"
                                            "@=\"Front desk\"\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en-US\\Attributes]\n"
                                            "\"Gender\"=\"Female\"\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\eSpeak-gmw-en]\n"
                                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Other-voice]\n"
                                            "@=\"Not installed\"\n"),
              0);
    std::vector<Listed> voices = Voices();
    ASSERT_FALSE(voices.empty());
    EXPECT_EQ(voices[0].id, kVoiceId);  // the store's order: its file's keys first
    EXPECT_EQ(voices[0].name, "Front desk");
    bool british = false, other = false;
    for (const auto& v : voices) {
        if (v.id == kBritishId) {
            british = true;
            // The token itself is still enumerated; what it lacks is a description, so
            // ReadTokenDescription fails and Voices puts in the marker.
            EXPECT_EQ(v.name, "<none>");
        }
        other = other || v.name == "Not installed";
    }
    EXPECT_TRUE(british);
    EXPECT_FALSE(other);
    std::vector<ISpObjectToken*> tokens;
    // Voices has released its tokens, so they are enumerated again to read attributes; the first
    // is the American voice, as checked above.
    ASSERT_EQ(SpEnumTokens(SPCAT_VOICES, &tokens), S_OK);
    std::string gender, age;
    EXPECT_EQ(tokens[0]->GetAttribute("Gender", &gender), S_OK);
    EXPECT_EQ(gender, "Female");
    // Registration gives this voice the age Adult when the store has no key for it. Here the
    // loaded key has only Gender, and the missing attribute is not filled in.
    EXPECT_EQ(tokens[0]->GetAttribute("Age", &age), SPERR_NOT_FOUND);
    for (ISpObjectToken* t : tokens) t->Release();
}

}  // namespace
