#include "rapports/automatiques.h"
#include "rapports/rapport.h"
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <functional>
#include <memory>
#include <random>

using namespace kelo;

namespace {

std::filesystem::path const aucun_profil = ".";

// ---------------------------------------------------------------------------------------------
// A slow reference matcher: a plain backtracking engine over code points that reads the rules
// as they are written (Unicode \w, \s, \S and \b, "(?i)" with ICU's simple case folding,
// leftmost-first alternatives, greedy repetitions), with the replacement loop done naively.
// ---------------------------------------------------------------------------------------------
namespace reference {

bool est_mot(char32_t c)
{
    if (c == 0x200C || c == 0x200D)
        return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool est_blanc(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

char32_t plier(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

enum class Genre { Sequence, Alternative, Groupe, Repetition, Classe, Litteral, Bord };

struct Noeud {
    Genre genre = Genre::Sequence;
    std::vector<std::unique_ptr<Noeud>> enfants;
    int groupe = -1;
    int min = 0, max = -1;
    char32_t litteral = 0;
    std::vector<std::pair<char32_t, char32_t>> intervalles;
    bool mot = false, blanc = false, non_blanc = false, negee = false;
};

class Analyseur {
public:
    explicit Analyseur(std::u32string motif)
        : m_m(std::move(motif))
    {
    }
    std::unique_ptr<Noeud> analyser(int& groupes)
    {
        auto racine = alternative();
        EXPECT_EQ(m_i, m_m.size()) << "motif de référence mal lu";
        groupes = m_groupes;
        return racine;
    }

private:
    std::unique_ptr<Noeud> alternative()
    {
        auto alt = std::make_unique<Noeud>();
        alt->genre = Genre::Alternative;
        alt->enfants.push_back(sequence());
        while (m_i < m_m.size() && m_m[m_i] == U'|') {
            ++m_i;
            alt->enfants.push_back(sequence());
        }
        return alt;
    }
    std::unique_ptr<Noeud> sequence()
    {
        auto seq = std::make_unique<Noeud>();
        while (m_i < m_m.size() && m_m[m_i] != U'|' && m_m[m_i] != U')') {
            auto atome = this->atome();
            while (m_i < m_m.size() && (m_m[m_i] == U'*' || m_m[m_i] == U'+' || m_m[m_i] == U'?' || m_m[m_i] == U'{')) {
                auto rep = std::make_unique<Noeud>();
                rep->genre = Genre::Repetition;
                char32_t q = m_m[m_i++];
                if (q == U'*')
                    rep->min = 0, rep->max = -1;
                else if (q == U'+')
                    rep->min = 1, rep->max = -1;
                else if (q == U'?')
                    rep->min = 0, rep->max = 1;
                else {
                    rep->min = nombre();
                    rep->max = rep->min;
                    if (m_m[m_i] == U',') {
                        ++m_i;
                        rep->max = m_m[m_i] == U'}' ? -1 : nombre();
                    }
                    ++m_i; // '}'
                }
                rep->enfants.push_back(std::move(atome));
                atome = std::move(rep);
            }
            seq->enfants.push_back(std::move(atome));
        }
        return seq;
    }
    int nombre()
    {
        int n = 0;
        while (m_m[m_i] >= U'0' && m_m[m_i] <= U'9')
            n = n * 10 + static_cast<int>(m_m[m_i++] - U'0');
        return n;
    }
    std::unique_ptr<Noeud> atome()
    {
        char32_t c = m_m[m_i++];
        if (c == U'(') {
            auto groupe = std::make_unique<Noeud>();
            groupe->genre = Genre::Groupe;
            if (m_m.compare(m_i, 2, U"?:") == 0)
                m_i += 2;
            else
                groupe->groupe = ++m_groupes;
            groupe->enfants.push_back(alternative());
            ++m_i; // ')'
            return groupe;
        }
        if (c == U'[')
            return classe();
        if (c == U'\\') {
            char32_t e = m_m[m_i++];
            auto n = std::make_unique<Noeud>();
            n->genre = Genre::Classe;
            if (e == U'b')
                n->genre = Genre::Bord;
            else if (e == U'w')
                n->mot = true;
            else if (e == U's')
                n->blanc = true;
            else if (e == U'S')
                n->non_blanc = true;
            else {
                n->genre = Genre::Litteral;
                n->litteral = echappement(e);
            }
            return n;
        }
        auto n = std::make_unique<Noeud>();
        n->genre = Genre::Litteral;
        n->litteral = c;
        return n;
    }
    char32_t echappement(char32_t e)
    {
        if (e == U'x') {
            char32_t v = 0;
            for (int k = 0; k < 2; ++k) {
                char32_t h = m_m[m_i++];
                v = v * 16 + (h <= U'9' ? h - U'0' : (h | 0x20) - U'a' + 10);
            }
            return v;
        }
        return e;
    }
    std::unique_ptr<Noeud> classe()
    {
        auto n = std::make_unique<Noeud>();
        n->genre = Genre::Classe;
        if (m_m[m_i] == U'^') {
            n->negee = true;
            ++m_i;
        }
        while (m_m[m_i] != U']') {
            char32_t c = m_m[m_i++];
            if (c == U'\\') {
                char32_t e = m_m[m_i++];
                if (e == U'w') {
                    n->mot = true;
                    continue;
                }
                if (e == U's') {
                    n->blanc = true;
                    continue;
                }
                c = echappement(e);
            }
            char32_t haut = c;
            if (m_m[m_i] == U'-' && m_m[m_i + 1] != U']') {
                ++m_i;
                haut = m_m[m_i++];
                if (haut == U'\\')
                    haut = echappement(m_m[m_i++]);
            }
            n->intervalles.push_back({ c, haut });
        }
        ++m_i;
        return n;
    }

    std::u32string m_m;
    std::size_t m_i = 0;
    int m_groupes = 0;
};

std::u32string en_u32(std::string_view s)
{
    std::u32string r;
    for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
        UChar32 c;
        U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
        r.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return r;
}

std::string en_u8(std::u32string_view s)
{
    std::string r;
    for (char32_t c : s) {
        char tampon[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(tampon, n, static_cast<UChar32>(c));
        r.append(tampon, static_cast<std::size_t>(n));
    }
    return r;
}

class Motif {
public:
    explicit Motif(std::string_view texte)
    {
        if (texte.starts_with("(?i)")) {
            m_insensible = true;
            texte.remove_prefix(4);
        }
        Analyseur analyseur(en_u32(texte));
        m_racine = analyseur.analyser(m_groupes);
    }

    // The leftmost match at or after `depart`: its start, end and the text of group 1.
    struct Trouve {
        std::size_t debut, fin;
        std::u32string groupe1;
    };
    std::optional<Trouve> chercher(std::u32string const& t, std::size_t depart) const
    {
        for (std::size_t s = depart; s <= t.size(); ++s) {
            std::vector<std::pair<long, long>> captures(static_cast<std::size_t>(m_groupes) + 1, { -1, -1 });
            std::size_t fin = 0;
            if (essayer(m_racine.get(), t, s, captures, [&](std::size_t e) {
                    fin = e;
                    return true;
                })) {
                std::u32string g1;
                if (m_groupes >= 1 && captures[1].first >= 0)
                    g1 = t.substr(static_cast<std::size_t>(captures[1].first),
                        static_cast<std::size_t>(captures[1].second - captures[1].first));
                return Trouve { s, fin, g1 };
            }
        }
        return std::nullopt;
    }

private:
    using Suite = std::function<bool(std::size_t)>;

    bool dans_classe(Noeud const* n, char32_t c) const
    {
        auto brut = [&](char32_t x) {
            if (n->mot && est_mot(x))
                return true;
            if (n->blanc && est_blanc(x))
                return true;
            if (n->non_blanc && !est_blanc(x))
                return true;
            for (auto [bas, haut] : n->intervalles)
                if (x >= bas && x <= haut)
                    return true;
            return false;
        };
        bool dedans = brut(c);
        if (!dedans && m_insensible) {
            // Any member of the class with the same case fold counts.
            for (auto [bas, haut] : n->intervalles)
                for (char32_t x = bas; x <= haut && !dedans; ++x)
                    dedans = plier(x) == plier(c);
            if (!dedans && n->mot)
                dedans = est_mot(plier(c));
        }
        return dedans != n->negee;
    }

    bool bord(std::u32string const& t, std::size_t i) const
    {
        bool avant = i > 0 && est_mot(t[i - 1]);
        bool apres = i < t.size() && est_mot(t[i]);
        return avant != apres;
    }

    bool essayer(Noeud const* n, std::u32string const& t, std::size_t i, std::vector<std::pair<long, long>>& cap,
        Suite const& suite) const
    {
        switch (n->genre) {
        case Genre::Litteral:
            if (i < t.size() && (t[i] == n->litteral || (m_insensible && plier(t[i]) == plier(n->litteral))))
                return suite(i + 1);
            return false;
        case Genre::Classe:
            return i < t.size() && dans_classe(n, t[i]) && suite(i + 1);
        case Genre::Bord:
            return bord(t, i) && suite(i);
        case Genre::Alternative:
            for (auto const& enfant : n->enfants)
                if (essayer(enfant.get(), t, i, cap, suite))
                    return true;
            return false;
        case Genre::Sequence:
            return sequence(n, 0, t, i, cap, suite);
        case Genre::Groupe:
            return essayer(n->enfants[0].get(), t, i, cap, [&](std::size_t e) {
                if (n->groupe < 0)
                    return suite(e);
                auto ancien = cap[static_cast<std::size_t>(n->groupe)];
                cap[static_cast<std::size_t>(n->groupe)] = { static_cast<long>(i), static_cast<long>(e) };
                if (suite(e))
                    return true;
                cap[static_cast<std::size_t>(n->groupe)] = ancien;
                return false;
            });
        case Genre::Repetition:
            return repetition(n, 0, t, i, cap, suite);
        }
        return false;
    }

    bool sequence(Noeud const* n, std::size_t k, std::u32string const& t, std::size_t i,
        std::vector<std::pair<long, long>>& cap, Suite const& suite) const
    {
        if (k == n->enfants.size())
            return suite(i);
        return essayer(n->enfants[k].get(), t, i, cap,
            [&](std::size_t e) { return sequence(n, k + 1, t, e, cap, suite); });
    }

    bool repetition(Noeud const* n, int compte, std::u32string const& t, std::size_t i,
        std::vector<std::pair<long, long>>& cap, Suite const& suite) const
    {
        if (n->max < 0 || compte < n->max) {
            if (essayer(n->enfants[0].get(), t, i, cap, [&](std::size_t e) {
                    return e != i && repetition(n, compte + 1, t, e, cap, suite);
                }))
                return true;
        }
        return compte >= n->min && suite(i);
    }

    bool m_insensible = false;
    int m_groupes = 0;
    std::unique_ptr<Noeud> m_racine;
};

// Every match replaced, left to right, the search going on after each match's end.
std::string remplacer_tout(Motif const& motif, std::string_view remplacement, std::string_view texte)
{
    std::u32string t = en_u32(texte);
    std::u32string r;
    std::size_t p = 0;
    while (auto trouve = motif.chercher(t, p)) {
        r += t.substr(p, trouve->debut - p);
        std::u32string modele = en_u32(remplacement);
        for (std::size_t k = 0; k < modele.size(); ++k) {
            if (modele.compare(k, 4, U"${1}") == 0) {
                r += trouve->groupe1;
                k += 3;
            } else if (modele.compare(k, 2, U"$1") == 0) {
                r += trouve->groupe1;
                k += 1;
            } else
                r += modele[k];
        }
        p = trouve->fin;
        if (p >= t.size())
            break;
    }
    if (p < t.size())
        r += t.substr(p);
    return en_u8(r);
}

}

// The rules as the product describes them; rule 8 in its original form.
std::vector<std::pair<std::string, std::string>> const regles_ecrites = {
    { R"((?i)\b([A-Z0-9_]*(?:API[_-]?KEY|TOKEN|SECRET|PASSWORD|PASSWD|MOT[_ ]DE[_ ]PASSE)[A-Z0-9_]*\s*[=:]\s*)\S+)",
        "${1}<retiré>" },
    { R"(\b[spr]k-[A-Za-z0-9_\-]{12,})", "<clé retirée>" },
    { R"(\bAIza[A-Za-z0-9_\-]{20,})", "<clé retirée>" },
    { R"(\bAKIA[A-Z0-9]{16}\b)", "<clé retirée>" },
    { R"(\b(?:ghp|gho|ghs|ghu|github_pat|xoxa|xoxb|xoxp|xoxr)[-_][A-Za-z0-9_\-]{10,})", "<jeton retiré>" },
    { R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/\-]{12,}=*)", "${1}<jeton retiré>" },
    { R"(\b[0-9a-fA-F]{32,}\b)", "<valeur retirée>" },
    { R"(\b[\w.+-]+@[\w-]+(?:\.[\w-]+)+\b)", "<e-mail retiré>" },
    { R"((/home/|/Users/)[^/\s\x22']+)", "${1}<utilisateur>" },
    { R"((?i)([A-Z]:\\Users\\)[^\\\s\x22']+)", "${1}<utilisateur>" },
};

std::vector<std::pair<std::string, std::string>> const regles_signature_ecrites = {
    { R"((?:/private)?/var/folders/[^/\s]+/[^/\s]+/[A-Za-z0-9]/)", "<tmp>/" },
    { R"(([A-Za-z0-9_-])\.[A-Za-z0-9]{6,}\b)", "$1.<x>" },
    { R"(\b[0-9A-Fa-f]{8,}\b)", "<hex>" },
};

// Pieces that sit near the rules' edges: key words, prefixes, separators, runs of the right
// and wrong lengths, and characters whose Unicode classes matter (accents, marks, joiners,
// no-break and other spaces, the Kelvin sign and the long s that fold to ASCII letters).
std::vector<std::string> const morceaux = { "api_key", "API-KEY", "apikey", "x_Token", "SECRET", "password", "PASSWD",
    "mot de passe", "Mot_De_Passe", "mot_de passe", "=", ":", " = ", ": ", " ", "\u00A0", "\u202F", "\t", "\n", "\r\n",
    "sk-", "pk-", "rk-", "sk_", "Sk-", "AIza", "AKIA", "ghp_", "gho-", "ghs_", "ghu-", "github_pat_", "xoxb-", "xoxr_",
    "xoxq-", "bearer ", "Bearer\u00A0", "BEARER  ", "bearer", "@", "@", ".", ".", "-", "+", "_", "~", "/home/",
    "/Users/", "/users/", "C:\\Users\\", "c:\\USERS\\", "\"", "'", "/", "\\", "==", "é", "É", "ß", "Ж", "中", "٣",
    "\u0301", "\u203F", "\u200D", "\u200C", "\u212A", "\u017F", "\u0130", "\u0131", "²", "·", "«", "€", "—", "\uFEFF",
    "😀", "\u3000", "\u2003", "\u0085", "\u2028", "/var/folders/ab/cd/T/", "/private/var/folders/x_y/zz/9/", "f.",
    "z9.", "(", ")", ",", ";", "<", ">" };

std::string generer(std::mt19937& alea)
{
    auto entier = [&](int bas, int haut) { return std::uniform_int_distribution<int>(bas, haut)(alea); };
    auto suite = [&](std::string_view alphabet, int n) {
        std::string s;
        for (int k = 0; k < n; ++k)
            s += alphabet[static_cast<std::size_t>(entier(0, static_cast<int>(alphabet.size()) - 1))];
        return s;
    };
    std::string texte;
    int n = entier(1, 14);
    for (int k = 0; k < n; ++k) {
        switch (entier(0, 8)) {
        case 6: // keys of exactly the length and one off
            texte += entier(0, 1) ? "AKIA" + suite("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", entier(15, 17))
                                  : "AIza" + suite("abcXYZ0189_-", entier(18, 22));
            break;
        case 7: // addresses with dots, plus signs and hyphens at their edges
            texte += suite("ab.+-_", entier(1, 6)) + "@" + suite("cd-", entier(1, 4)) + "." + suite("fg-.h", entier(0, 5));
            break;
        case 0:
            texte += suite("0123456789abcdefABCDEF", entier(6, 36));
            break;
        case 1:
            texte += suite("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", entier(10, 20));
            break;
        case 2:
            texte += suite("abcXYZ0189_-.", entier(8, 26));
            break;
        default:
            texte += morceaux[static_cast<std::size_t>(entier(0, static_cast<int>(morceaux.size()) - 1))];
        }
    }
    return texte;
}

void comparer_au_reference(std::vector<RegleNettoyage> const& regles,
    std::vector<std::pair<std::string, std::string>> const& ecrites, unsigned graine, int nombre)
{
    ASSERT_EQ(regles.size(), ecrites.size());
    std::vector<reference::Motif> motifs;
    for (auto const& [motif, _] : ecrites)
        motifs.emplace_back(motif);
    std::mt19937 alea(graine);
    int differences = 0;
    std::vector<int> touches(regles.size(), 0);
    for (int k = 0; k < nombre && differences < 5; ++k) {
        std::string texte = generer(alea);
        for (std::size_t r = 0; r < regles.size(); ++r) {
            std::string attendu = reference::remplacer_tout(motifs[r], ecrites[r].second, texte);
            std::string obtenu = appliquer_regle(regles[r], texte);
            touches[r] += attendu != texte;
            if (attendu != obtenu) {
                ++differences;
                ADD_FAILURE() << "règle " << r + 1 << " sur «" << texte << "»\n attendu «" << attendu << "»\n obtenu  «"
                              << obtenu << "»";
            }
        }
    }
    // The corpus must reach every rule often, or the comparison proves little.
    for (std::size_t r = 0; r < regles.size(); ++r)
        EXPECT_GE(touches[r], nombre / 100) << "règle " << r + 1 << " trop rarement atteinte";
}

}

TEST(Caviardage, SuitLeMatcheurDeReferenceSurUnCorpusGenere)
{
    comparer_au_reference(regles_nettoyage(), regles_ecrites, 20261215, 4000);
}

TEST(Caviardage, LesReglesDeSignatureSuiventLeMatcheurDeReference)
{
    comparer_au_reference(regles_signature(), regles_signature_ecrites, 7103, 3000);
}

TEST(Caviardage, LaChaineEntiereEstIdempotente)
{
    std::mt19937 alea(42);
    for (int k = 0; k < 3000; ++k) {
        std::string texte = generer(alea);
        std::string une_fois = caviarder_texte(texte, "/home/alice");
        SCOPED_TRACE(texte);
        ASSERT_EQ(caviarder_texte(une_fois, "/home/alice"), une_fois);
    }
}

TEST(Caviardage, ChaqueRegleTrouveSesCiblesEtLaisseLeReste)
{
    struct Cas {
        char const* texte;
        char const* attendu;
    };
    Cas const table[] = {
        // 1: a key word inside a name, "=" or ":" with blanks; only the first run of non-blanks goes.
        { "OPENAI_API_KEY=abc123", "OPENAI_API_KEY=<retiré>" },
        { "mon_token :  xyz rest", "mon_token :  <retiré> rest" },
        { "password=\"a b\"", "password=<retiré> b\"" },
        { "Mot de passe: hunter2", "Mot de passe: <retiré>" },
        { "mot_de_passe=\u00A0s3cr3t", "mot_de_passe=\u00A0<retiré>" },
        { "api-key=zz", "api-key=<retiré>" },
        { "token= bearer abcdefghijklmnop", "token= <retiré> abcdefghijklmnop" },
        { "étoken=abc", "étoken=abc" },      // no word boundary after a letter with an accent
        { "tokenisation=oui", "tokenisation=<retiré>" }, // a key word inside a longer name counts
        { "secret", "secret" },
        { "le secret est là", "le secret est là" },
        // 2: sk/pk/rk keys need 12 characters after the hyphen.
        { "clé sk-abcdefghijkl fin", "clé <clé retirée> fin" },
        { "clé sk-abcdefghijk fin", "clé sk-abcdefghijk fin" },
        { "rk-ABCDEF_123456-x", "<clé retirée>" },
        { "ask-abcdefghijklmnop", "ask-abcdefghijklmnop" },
        { "ésk-abcdefghijklmnop", "ésk-abcdefghijklmnop" },
        { "SK-abcdefghijklmnop", "SK-abcdefghijklmnop" },
        // 3: Google keys.
        { "AIzaSyA1234567890abcdefghij", "<clé retirée>" },
        { "AIzaSyA1234567890abcdef", "AIzaSyA1234567890abcdef" },
        // 4: exactly 16 after AKIA, then a boundary.
        { "id AKIAIOSFODNN7EXAMPLE.", "id <clé retirée>." },
        { "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX" },
        { "AKIAIOSFODNN7EXAMPLEé", "AKIAIOSFODNN7EXAMPLEé" }, // "é" is a word character
        // 5: GitHub and Slack tokens.
        { "ghp_abcdefghij0123", "<jeton retiré>" },
        { "github_pat_11ABCDEFG0123456789", "<jeton retiré>" },
        { "xoxb-123456789012-abc", "<jeton retiré>" },
        { "ghp_abcdefghi", "ghp_abcdefghi" },
        { "xoxz-1234567890abc", "xoxz-1234567890abc" },
        // 6: bearer in any case, blanks kept, "=" padding goes with the token.
        { "Authorization: Bearer abc.def-ghi_jkl==", "Authorization: Bearer <jeton retiré>" },
        { "BEARER\u00A0\u00A0abcdefghijklm", "BEARER\u00A0\u00A0<jeton retiré>" },
        { "bearer abcdefghijk", "bearer abcdefghijk" },
        { "unbearer abcdefghijklmnop", "unbearer abcdefghijklmnop" },
        // 7: 32 hexadecimal digits or more between boundaries.
        { "0123456789abcdef0123456789ABCDEF", "<valeur retirée>" },
        { "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde" },
        { "x0123456789abcdef0123456789abcdef", "x0123456789abcdef0123456789abcdef" },
        { "0123456789abcdef0123456789abcdefé", "0123456789abcdef0123456789abcdefé" },
        { "(0123456789abcdef0123456789abcdef0)", "(<valeur retirée>)" },
        // 8: e-mail addresses, Unicode letters included.
        { "écrire à jean.dupont+kelo@exemple.fr.", "écrire à <e-mail retiré>." },
        { "andré@société.fr", "<e-mail retiré>" },
        { ".a@b.co", ".<e-mail retiré>" },
        { "a@b.c-", "<e-mail retiré>-" },
        { "a@b", "a@b" },
        { "a@b.", "a@b." },
        // 9: user names after /home/ and /Users/, up to "/", a blank or a quote.
        { "/home/bob/projet", "/home/<utilisateur>/projet" },
        { "\"/Users/Élodie Martin\"", "\"/Users/<utilisateur> Martin\"" },
        { "/home/bob\u00A0x", "/home/<utilisateur>\u00A0x" },
        { "/users/bob", "/users/bob" },
        // 10: Windows profiles, drive and "Users" kept as written.
        { "c:\\USERS\\Bob\\AppData", "c:\\USERS\\<utilisateur>\\AppData" },
        { "D:\\Users\\bob's", "D:\\Users\\<utilisateur>'s" },
        // Nothing to remove.
        { "", "" },
        { "Rien à signaler ici.", "Rien à signaler ici." },
    };
    for (auto const& [texte, attendu] : table) {
        SCOPED_TRACE(texte);
        std::string obtenu = caviarder_texte(texte, aucun_profil);
        EXPECT_EQ(obtenu, attendu);
        EXPECT_EQ(caviarder_texte(obtenu, aucun_profil), obtenu);
    }
}

TEST(Caviardage, LeDossierDuProfilDevientTilde)
{
    struct Cas {
        char const* profil;
        char const* texte;
        char const* attendu;
    };
    Cas const table[] = {
        { "C:\\Users\\Alice", "C:\\Users\\Alice\\AppData\\x et C:/Users/Alice/AppData/x", "~\\AppData\\x et ~/AppData/x" },
        // Another letter case escapes stage 1; rule 10 then keeps the drive and "Users" as written.
        { "C:\\Users\\Alice", "c:\\users\\alice\\x", "c:\\users\\<utilisateur>\\x" },
        { "/home/alice", "/home/alice/.kelo/config.yaml", "~/.kelo/config.yaml" },
        { "/home/alice", "\\home\\alice\\x", "~\\x" },
        // Shorter than 4 bytes: stage 1 does nothing, the rules still run.
        { "/ab", "/ab/x /home/carl/y", "/ab/x /home/<utilisateur>/y" },
        { ".", "./a token=x", "./a token=<retiré>" },
        { "/home/al", "/home/alice", "~ice" },
    };
    for (auto const& [profil, texte, attendu] : table) {
        SCOPED_TRACE(texte);
        EXPECT_EQ(caviarder_texte(texte, profil), attendu);
    }
}

TEST(Caviardage, UnTexteInvalideEstLuAvecLeCaractereDeRemplacement)
{
    EXPECT_EQ(caviarder_texte("a\xFF token=x", aucun_profil), "a\uFFFD token=<retiré>");
}

TEST(Caviardage, UnMotifHorsDuLangageEstUneFauteDeConstruction)
{
    for (char const* motif : { R"(a\bb)", R"(\d+)", R"([\S])", R"((unclosed)", R"([abc)" }) {
        SCOPED_TRACE(motif);
        auto regles = compiler_regles_nettoyage({ { motif, "x" } });
        ASSERT_FALSE(regles.has_value());
        EXPECT_EQ(regles.error().message(), "motif de nettoyage");
    }
}
