#include "commun/base64.h"
#include <gtest/gtest.h>

using namespace kelo;

TEST(Base64, StandardAllerEtRetour)
{
    struct Cas {
        std::string octets;
        char const* texte;
    };
    Cas const table[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { std::string("\x00\xff\xfe", 3), "AP/+" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        EXPECT_EQ(encoder_base64(cas.octets), cas.texte);
        EXPECT_EQ(decoder_base64(cas.texte), cas.octets);
    }
    for (char const* invalide : { "Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9" }) {
        SCOPED_TRACE(invalide);
        EXPECT_EQ(decoder_base64(invalide), std::nullopt);
    }
}

TEST(Base64, UrlSansRemplissage)
{
    struct Cas {
        std::string octets;
        char const* texte;
    };
    Cas const table[] = {
        { "", "" },
        { "f", "Zg" },
        { "fo", "Zm8" },
        { "foo", "Zm9v" },
        { std::string("\x00\xff\xfe", 3), "AP_-" },
        { std::string("\xfb\xff", 2), "-_8" },
    };
    for (auto const& cas : table) {
        SCOPED_TRACE(cas.texte);
        EXPECT_EQ(encoder_base64(cas.octets, AlphabetBase64::Url), cas.texte);
        EXPECT_EQ(decoder_base64(cas.texte, AlphabetBase64::Url), cas.octets);
    }
    // Each alphabet refuses the other's two characters; the URL form takes no padding and no
    // length that leaves a lone character.
    EXPECT_EQ(decoder_base64("AP/+", AlphabetBase64::Url), std::nullopt);
    EXPECT_EQ(decoder_base64("AP_-"), std::nullopt);
    for (char const* invalide : { "Zg==", "Zm8=", "Z", "Zm9vZ", "Zm 9v", "Zm9v\n" }) {
        SCOPED_TRACE(invalide);
        EXPECT_EQ(decoder_base64(invalide, AlphabetBase64::Url), std::nullopt);
    }
}

TEST(Base64, BitsRestantsRefuses)
{
    // "Zg" and "Zm8" end on zero bits; the same texts with those bits set decode to the same
    // bytes in a lenient reader, so they are refused: one byte string, one text.
    struct Cas {
        char const* texte;
        AlphabetBase64 alphabet;
    };
    Cas const table[] = {
        { "Zh==", AlphabetBase64::Standard },
        { "Zv==", AlphabetBase64::Standard },
        { "Zm9=", AlphabetBase64::Standard },
        { "Zm+=", AlphabetBase64::Standard },
        { "Zh", AlphabetBase64::Url },
        { "Zm9", AlphabetBase64::Url },
        { "Zm-", AlphabetBase64::Url },
    };
    for (auto const& [texte, alphabet] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(decoder_base64(texte, alphabet), std::nullopt);
    }
    // The canonical neighbours are read.
    EXPECT_EQ(decoder_base64("Zg=="), "f");
    EXPECT_EQ(decoder_base64("Zm8="), "fo");
    EXPECT_EQ(decoder_base64("Zm8", AlphabetBase64::Url), "fo");
}

TEST(Base64, NulEtOctetsHautsTraversent)
{
    std::string octets;
    for (int i = 0; i < 256; ++i)
        octets.push_back(static_cast<char>(i));
    for (auto alphabet : { AlphabetBase64::Standard, AlphabetBase64::Url }) {
        std::string texte = encoder_base64(octets, alphabet);
        EXPECT_EQ(texte.find('\0'), std::string::npos);
        EXPECT_EQ(decoder_base64(texte, alphabet), octets);
    }
    EXPECT_EQ(decoder_base64(std::string_view("Zg\0=", 4)), std::nullopt);
}
