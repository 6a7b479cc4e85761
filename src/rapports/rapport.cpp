/*
 * Compiles a list of redaction patterns into RE2 rules, runs them over text, and uses them to
 * build, write out and read back problem reports. A pattern passes through vers_re2, which
 * emulates a Unicode "\b" by taking the neighbouring character into the match; chercher later
 * strips that character off again, so the two must change together. The compiled list is built
 * once and shared by caviarder_texte, which first replaces the profile path and then applies the
 * rules in order. construire_rapport gathers versions, system description and log tail, redacting
 * before it shortens wherever it does both on the same text, except for the log, which is cut
 * first.
 */
#include "rapports/rapport.h"
#include "agent/version.h"
#include "commun/fichier.h"
#include "commun/utf8.h"
#include "commun/version.h"
#include "etat/etat.h"
#include "plateforme/systeme.h"
#include <fmt/format.h>
#include <re2/re2.h>
#include <algorithm>
#include <limits>
#include <optional>
#include <span>

namespace kelo {

namespace {

// RE2's \w, \s and \b are ASCII; the rules need Unicode ones, so they are written out:
// letters, marks, decimal digits, connector punctuation and the two joiners; White_Space.
constexpr std::string_view classe_mot = R"(\p{L}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
// Both constants leave out the outer brackets, so they can be spliced into an existing class or
// wrapped as "[...]" or "[^...]" by traduire_corps and vers_re2.
constexpr std::string_view classe_blanc
    = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Rule 8 ends in an equivalent form whose last character is a word character, so that its
// final "\b" is told by the single character after the match: of the ends the original
// pattern allows, the greedy choice is always one after a word character.
std::vector<std::pair<std::string, std::string>> const motifs_caviardage = {
    { R"((?i)\b([A-Z0-9_]*(?:API[_-]?KEY|TOKEN|SECRET|PASSWORD|PASSWD|MOT[_ ]DE[_ ]PASSE)[A-Z0-9_]*\s*[=:]\s*)\S+)",
        "${1}<retiré>" },
    { R"(\b[spr]k-[A-Za-z0-9_\-]{12,})", "<clé retirée>" },
    { R"(\bAIza[A-Za-z0-9_\-]{20,})", "<clé retirée>" },
    { R"(\bAKIA[A-Z0-9]{16}\b)", "<clé retirée>" },
    { R"(\b(?:ghp|gho|ghs|ghu|github_pat|xoxa|xoxb|xoxp|xoxr)[-_][A-Za-z0-9_\-]{10,})", "<jeton retiré>" },
    { R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/\-]{12,}=*)", "${1}<jeton retiré>" },
    { R"(\b[0-9a-fA-F]{32,}\b)", "<valeur retirée>" },
    { R"(\b[\w.+-]+@[\w-]+(?:\.[\w-]+)*\.[\w-]*\w\b)", "<e-mail retiré>" },
    { R"((/home/|/Users/)[^/\s\x22']+)", "${1}<utilisateur>" },
    { R"((?i)([A-Z]:\\Users\\)[^\\\s\x22']+)", "${1}<utilisateur>" },
};

// Rewrites "\w", "\s" and "\S" as Unicode classes; any "\b" here is outside the language.
Resultat<std::string> traduire_corps(std::string_view motif)
{
    // Copies the pattern character by character and replaces the shorthand escapes on the way. It
    // has to know whether it stands inside brackets, because "\w" becomes a full class outside
    // them but bare members inside: "\w+" gives "[…]+", while "[\w-]" gives "[…-]".
    std::string corps;
    bool dans_classe = false;
    for (std::size_t i = 0; i < motif.size(); ++i) {
        char c = motif[i];
        if (c != '\\') {
            // Inside a class a further "[" is an ordinary member, so only the first one changes
            // the state.
            if (c == '[' && !dans_classe)
                dans_classe = true;
            else if (c == ']' && dans_classe)
                dans_classe = false;
            corps += c;
            continue;
        }
        // A lone backslash at the end escapes nothing; the pattern is refused rather than read
        // past its end.
        if (i + 1 >= motif.size())
            return echec("motif de nettoyage");
        char e = motif[++i];
        switch (e) {
        case 'w':
            corps += dans_classe ? std::string(classe_mot) : fmt::format("[{}]", classe_mot);
            break;
        case 's':
            corps += dans_classe ? std::string(classe_blanc) : fmt::format("[{}]", classe_blanc);
            break;
        case 'S':
            // A negated set cannot be written as members of another class, so "\S" is accepted
            // only outside brackets.
            if (dans_classe)
                return echec("motif de nettoyage");
            corps += fmt::format("[^{}]", classe_blanc);
            break;
        // RE2 reads "\d", "\D", "\W", "\b" and "\B" as ASCII, so they are refused instead of
        // passing through with a narrower meaning than the Unicode classes used here.
        case 'b':
        case 'B':
        case 'd':
        case 'D':
        case 'W':
        case 'A':
        case 'z':
            return echec("motif de nettoyage");
        // Other escapes are kept as they are, backslash included. For "\x22" this copies "\x" here
        // and the two digits as plain characters on the next turns.
        default:
            corps += '\\';
            corps += e;
        }
    }
    if (dans_classe)
        return echec("motif de nettoyage");
    return corps;
}

// A leading class such as "[\w.+-]" may begin a match on a word character (then what precedes
// must not be one) or on one of its punctuation marks (then it must): the two cases become two
// branches. Gives them when the pattern starts with such a class, nothing when its first
// character is always a word character.
Resultat<std::optional<std::pair<std::string, std::string>>> separer_debut(std::string_view corps)
{
    // Expects the pattern without its "(?i)" and "\b". Anything that does not open with a positive
    // class is taken to begin on a word character; a new rule with a leading "\b" must respect
    // that, as it is not checked.
    if (!corps.starts_with("[") || corps.starts_with("[^"))
        return std::optional<std::pair<std::string, std::string>>();
    // Sorts the members of the class. For "[\w.+-]", "\w" sets `mot`, "." and "+" are collected,
    // and the "-" just before "]" counts as a literal, which leaves ".+\-" in `ponctuation`.
    std::size_t fin = 1;
    std::string ponctuation;
    bool mot = false;
    for (; fin < corps.size() && corps[fin] != ']'; ++fin) {
        char c = corps[fin];
        if (c == '-' && fin > 1 && fin + 1 < corps.size() && corps[fin + 1] != ']')
            continue; // a range between two members, checked as those members
        if (c == '\\' && fin + 1 < corps.size()) {
            char e = corps[++fin];
            if (e == 'w') {
                mot = true;
                continue;
            }
            c = e;
        }
        bool ascii_mot = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // The loop reads bytes, so it cannot tell whether a non-ASCII member is a word character;
        // such a class is refused.
        if (static_cast<unsigned char>(c) >= 0x80)
            return echec("motif de nettoyage");
        // The hyphen is escaped so that it cannot form a range in the new class built from these
        // marks.
        if (!ascii_mot)
            ponctuation += c == '-' ? "\\-" : std::string(1, c);
    }
    if (fin >= corps.size())
        return echec("motif de nettoyage");
    // With word characters alone, one branch is enough: the plain "not preceded by a word
    // character" prefix of vers_re2 covers it.
    if (ponctuation.empty())
        return std::optional<std::pair<std::string, std::string>>();
    // The first branch will begin with "\w". A class that lists punctuation but lacks "\w" would
    // be widened by that, so it is refused.
    if (!mot)
        return echec("motif de nettoyage");
    std::string_view classe = corps.substr(0, fin + 1);
    std::string_view reste = corps.substr(fin + 1);
    std::string suite;
    // The first character is now matched apart, so a "+" on the class becomes "*": "[\w.+-]+@"
    // yields "\w[\w.+-]*@" and "[.+\-][\w.+-]*@". With "*", "?" or "{" the first character could
    // be absent or counted, which this split cannot express.
    if (reste.starts_with("+"))
        suite = fmt::format("{}*{}", classe, reste.substr(1));
    else if (reste.empty() || std::string_view("*?{").find(reste.front()) == std::string_view::npos)
        suite = std::string(reste);
    else
        return echec("motif de nettoyage");
    return std::optional(std::pair { fmt::format("\\w{}", suite), fmt::format("[{}]{}", ponctuation, suite) });
}

// Result of vers_re2. `avant` and `apres` say that the pattern also takes the character before or
// after the match, which chercher must remove from the bounds.
struct Traduction {
    std::string motif;
    int branches = 1;
    bool avant = false;
    bool apres = false;
    std::string corps; // single branch: the rule without its context, same groups
};

// Turns a rule into RE2 syntax. Each branch has one group holding the match itself, followed by
// the rule's own groups; a "\b" at either end becomes one character taken outside that group.
Resultat<Traduction> vers_re2(std::string_view motif)
{
    // The order of the tests matters: "(?i)" is recognised only at the very front, before "\b".
    // Both are cut off here and put back in another form, the flag by `enveloppe` and the boundary
    // as surrounding context.
    bool insensible = motif.starts_with("(?i)");
    if (insensible)
        motif.remove_prefix(4);
    bool bord_debut = motif.starts_with("\\b");
    if (bord_debut)
        motif.remove_prefix(2);
    // A pattern ending in "\\b" holds an escaped backslash followed by the letter b, not a word
    // boundary, so it keeps its ending.
    bool bord_fin = motif.ends_with("\\b") && !motif.ends_with("\\\\b");
    if (bord_fin)
        motif.remove_suffix(2);

    // The outer parentheses are the capturing group that holds the match itself. The inner group
    // confines the case flag and any top-level alternation to the rule, so neither reaches the
    // context around it.
    auto enveloppe = [&](std::string_view corps) -> Resultat<std::string> {
        auto traduit = traduire_corps(corps);
        if (!traduit)
            return traduit;
        return fmt::format("({}{}))", insensible ? "(?i:" : "(?:", *traduit);
    };
    // One character outside the word class, or the edge of the text, stands for the boundary. It
    // becomes part of the overall match, which is why the real match needs its own group.
    std::string non_mot = fmt::format("[^{}]", classe_mot);
    std::string suffixe = bord_fin ? fmt::format("(?:$|{})", non_mot) : "";

    std::optional<std::pair<std::string, std::string>> branches;
    if (bord_debut) {
        auto separees = separer_debut(motif);
        if (!separees)
            return echec(std::move(separees).error());
        branches = std::move(*separees);
    }
    if (!branches) {
        auto corps = enveloppe(motif);
        if (!corps)
            return echec(std::move(corps).error());
        std::string prefixe = bord_debut ? fmt::format("(?:^|{})", non_mot) : "";
        return Traduction { prefixe + *corps + suffixe, 1, bord_debut, bord_fin, *corps };
    }
    auto sur_mot = enveloppe(branches->first);
    auto sur_ponctuation = enveloppe(branches->second);
    if (!sur_mot || !sur_ponctuation)
        return echec("motif de nettoyage");
    // A word boundary before a punctuation mark exists only after a word character, so the second
    // branch demands one and has no start-of-text case. `corps` stays empty because no single body
    // describes both branches.
    return Traduction {
        fmt::format("(?:(?:^|{}){}|[{}]{}){}", non_mot, *sur_mot, classe_mot, *sur_ponctuation, suffixe), 2, true,
        bord_fin, {}
    };
}

// The start of the character that ends just before `position` (valid UTF-8).
std::size_t debut_caractere_precedent(std::string_view texte, std::size_t position)
{
    // `position` must be above 0, or the subtraction wraps round. Continuation bytes have the form
    // 10xxxxxx, so the loop walks back until it meets a byte that starts a character.
    std::size_t i = position - 1;
    while (i > 0 && (static_cast<unsigned char>(texte[i]) & 0xC0) == 0x80)
        --i;
    return i;
}

// The index of the group that holds the match in the branch that matched.
std::size_t branche_prise(std::vector<re2::StringPiece> const& groupes, int branches)
{
    // Group 0 is the whole match; the others are split evenly, since both branches carry the same
    // groups. The e-mail rule has 3 entries and 2 branches, so one group per branch: index 1 if it
    // took part, otherwise 2. A null pointer marks a group that took no part.
    std::size_t par_branche = (groupes.size() - 1) / static_cast<std::size_t>(branches);
    for (std::size_t b = 0; b + 1 < static_cast<std::size_t>(branches); ++b)
        if (groupes[1 + b * par_branche].data() != nullptr)
            return 1 + b * par_branche;
    return 1 + (static_cast<std::size_t>(branches) - 1) * par_branche;
}

// `groupes` starts at the match's own group; the rule's group n follows at index n.
void ecrire_remplacement(std::string& sortie, std::string_view modele, std::span<re2::StringPiece const> groupes)
{
    // Understands "$1" and "${1}". In "${1}<retiré>" the digit is at index 2 and the brace at 3;
    // `i` is left on 3 and the loop moves on to "<".
    for (std::size_t i = 0; i < modele.size(); ++i) {
        if (modele[i] == '$' && i + 1 < modele.size()) {
            std::size_t j = i + 1;
            bool accolade = modele[j] == '{';
            if (accolade)
                ++j;
            std::size_t debut_nombre = j;
            while (j < modele.size() && modele[j] >= '0' && modele[j] <= '9')
                ++j;
            // A "$" without digits, or with an unclosed brace, is not a reference and is copied as
            // plain text.
            bool complet = j > debut_nombre && (!accolade || (j < modele.size() && modele[j] == '}'));
            if (complet) {
                std::size_t numero = std::stoul(std::string(modele.substr(debut_nombre, j - debut_nombre)));
                // A reference to a group that does not exist or took no part writes nothing, but
                // its text is still consumed.
                if (numero < groupes.size() && groupes[numero].data() != nullptr)
                    sortie.append(groupes[numero].data(), groupes[numero].size());
                i = accolade ? j : j - 1;
                continue;
            }
        }
        sortie += modele[i];
    }
}

// Replaces from left to right without overlap; the inserted text is not searched again because the
// search runs on `texte`. `cherche` must not be empty, or the position would not advance; the
// caller requires at least 4 bytes.
std::string remplacer_exactement(std::string_view texte, std::string_view cherche, std::string_view par)
{
    std::string sortie;
    std::size_t copie = 0;
    for (std::size_t i = texte.find(cherche); i != std::string_view::npos; i = texte.find(cherche, copie)) {
        sortie.append(texte.substr(copie, i - copie));
        sortie.append(par);
        copie = i + cherche.size();
    }
    if (copie == 0)
        return std::string(texte);
    sortie.append(texte.substr(copie));
    return sortie;
}

// The searches step over characters by their UTF-8 continuation bytes, so other input is converted
// before it reaches them.
std::string texte_utf8(std::string_view texte)
{
    return est_utf8(texte) ? std::string(texte) : utf8_avec_remplacement(texte);
}

std::string premiers(std::string_view texte, std::size_t n)
{
    return std::string(premiers_scalaires(texte_utf8(texte), n));
}

}

// All or nothing: the first pattern that cannot be translated or compiled ends the work with an
// error, so a caller does not get a list with a rule silently left out.
Resultat<std::vector<RegleNettoyage>> compiler_regles_nettoyage(
    std::vector<std::pair<std::string, std::string>> const& motifs)
{
    std::vector<RegleNettoyage> regles;
    regles.reserve(motifs.size());
    for (auto const& [motif, remplacement] : motifs) {
        auto traduit = vers_re2(motif);
        if (!traduit)
            return echec(std::move(traduit).error());
        RE2::Options options;
        // The error goes back to the caller through `error()`, so RE2 need not log it as well.
        options.set_log_errors(false);
        // Room for the DFA over the large Unicode classes, so RE2 never falls back to its slow NFA.
        options.set_max_mem(64 << 20);
        auto compile = std::make_shared<RE2 const>(traduit->motif, options);
        if (!compile->ok())
            return echec(Erreur(compile->error()).contexte("motif de nettoyage"));
        std::shared_ptr<RE2 const> groupes;
        // The second expression matches the rule without its context and is needed only to fill
        // groups for a "$" in the replacement. Rules with two branches have no single body, so
        // they get their groups from the full search in chercher.
        if (remplacement.find('$') != std::string::npos && traduit->branches == 1) {
            groupes = std::make_shared<RE2 const>(traduit->corps, options);
            if (!groupes->ok())
                return echec(Erreur(groupes->error()).contexte("motif de nettoyage"));
        }
        regles.push_back(RegleNettoyage { .motif = std::move(compile),
            .remplacement = remplacement,
            .branches = traduit->branches,
            .contexte_avant = traduit->avant,
            .contexte_apres = traduit->apres,
            .groupes = std::move(groupes) });
    }
    return regles;
}

// The list is compiled on the first call, and C++ makes other threads wait for that
// initialisation. The patterns are constants of the program, so a failure is a programming error
// and is thrown rather than returned.
std::vector<RegleNettoyage> const& regles_nettoyage()
{
    static std::vector<RegleNettoyage> const regles = [] {
        auto compilees = compiler_regles_nettoyage(motifs_caviardage);
        if (!compilees)
            throw std::logic_error(compilees.error().pour_journal());
        return std::move(*compilees);
    }();
    return regles;
}

namespace {

// Byte offsets into the searched text, with the context characters already removed. `base` is 0
// when the caller asked for no groups; `groupes` must not be used for a replacement then.
struct Trouve {
    std::size_t debut;
    std::size_t fin;
    std::size_t base; // index of the match's own group in `groupes`
};

// `position` must be the start of a character inside the text; at the end the answer would still
// be 1.
std::size_t longueur_caractere(std::string_view texte, std::size_t position)
{
    std::size_t fin = position + 1;
    while (fin < texte.size() && (static_cast<unsigned char>(texte[fin]) & 0xC0) == 0x80)
        ++fin;
    return fin - position;
}

// The leftmost match that begins at or after `position`.
std::optional<Trouve> chercher(RegleNettoyage const& regle, std::string_view texte, std::size_t position,
    std::vector<re2::StringPiece>& groupes, bool avec_groupes)
{
    RE2 const& motif = *regle.motif;
    // A leading "\b" needs the character before: the search then begins one character early.
    std::size_t depart = position == 0 || !regle.contexte_avant ? position : debut_caractere_precedent(texte, position);
    int nombre = static_cast<int>(groupes.size());
    // The quick path serves rules without group references and rules that have the separate
    // `groupes` expression. A rule with two branches and a "$" in its replacement goes straight to
    // the full search.
    if (!avec_groupes || regle.groupes) {
        // The bounds first: the whole match less the character each "\b" took, which RE2
        // finds without its submatch engines, slow over the large Unicode classes. At either
        // end of the text that character may be none; the full search tells.
        if (!motif.Match(texte, depart, texte.size(), RE2::UNANCHORED, groupes.data(), 1))
            return std::nullopt;
        std::size_t debut = static_cast<std::size_t>(groupes[0].data() - texte.data());
        std::size_t fin = debut + groupes[0].size();
        // With "id=", 32 hexadecimal digits and " ok", the whole match is 2 to 36 and loses one
        // character on each side, giving 3 to 35. If the text stopped after the digits, the match
        // would end at 35, the size of the text, with nothing to remove, and the bounds alone
        // could not tell the two cases apart.
        bool doute = (regle.contexte_avant && debut == 0) || (regle.contexte_apres && fin == texte.size());
        if (!doute) {
            if (regle.contexte_avant)
                debut += longueur_caractere(texte, debut);
            if (regle.contexte_apres)
                fin = debut_caractere_precedent(texte, fin);
            if (!avec_groupes)
                return Trouve { debut, fin, 0 };
            // Of the ways the rule spans exactly these bounds, RE2 prefers the one the whole
            // search took: the characters around were the same for all of them.
            if (regle.groupes->Match(texte, debut, fin, RE2::ANCHOR_BOTH, groupes.data(), nombre))
                return Trouve { debut, fin, 1 };
        }
    }
    // The slower search fills every group, so the match is read from its own group and needs no
    // trimming. It settles the doubtful cases at the edges of the text.
    if (!motif.Match(texte, depart, texte.size(), RE2::UNANCHORED, groupes.data(), nombre))
        return std::nullopt;
    std::size_t base = branche_prise(groupes, regle.branches);
    std::size_t debut = static_cast<std::size_t>(groupes[base].data() - texte.data());
    if (debut < position) {
        // Only reachable after a one-character match at the very start; no rule has one.
        if (!motif.Match(texte, position, texte.size(), RE2::UNANCHORED, groupes.data(), nombre))
            return std::nullopt;
        base = branche_prise(groupes, regle.branches);
        debut = static_cast<std::size_t>(groupes[base].data() - texte.data());
    }
    return Trouve { debut, debut + groupes[base].size(), base };
}

}

std::string appliquer_regle(RegleNettoyage const& regle, std::string_view texte)
{
    // One entry more than the capturing groups, because index 0 holds the whole match. The vector
    // is reused for each search of the loop.
    std::vector<re2::StringPiece> groupes(static_cast<std::size_t>(regle.motif->NumberOfCapturingGroups()) + 1);
    bool avec_groupes = regle.remplacement.find('$') != std::string::npos;
    std::string sortie;
    std::size_t copie = 0;
    std::size_t position = 0;
    bool trouve = false;
    // The end position is included so that a rule able to match nothing is also tried there, and
    // on an empty text.
    while (position <= texte.size()) {
        auto correspondance = chercher(regle, texte, position, groupes, avec_groupes);
        if (!correspondance)
            break;
        auto [debut, fin, base] = *correspondance;
        sortie.append(texte.substr(copie, debut - copie));
        if (avec_groupes)
            ecrire_remplacement(sortie, regle.remplacement, std::span(groupes).subspan(base));
        else
            sortie.append(regle.remplacement);
        // `copie` marks how far the input has been dealt with; the text between it and the next
        // match is copied unchanged.
        copie = fin;
        trouve = true;
        if (fin == debut) {
            // An empty match would loop forever; step over one character.
            if (fin >= texte.size())
                break;
            std::size_t suivant = fin + longueur_caractere(texte, fin);
            sortie.append(texte.substr(fin, suivant - fin));
            copie = position = suivant;
            continue;
        }
        position = fin;
    }
    // `copie` cannot replace this flag: an empty match in an empty text leaves it at 0 although a
    // replacement was written.
    if (!trouve)
        return std::string(texte);
    sortie.append(texte.substr(copie));
    return sortie;
}

std::string caviarder_texte(std::string_view texte, std::filesystem::path const& profil)
{
    std::string resultat = texte_utf8(texte);

    // The profile path goes before the rules. The rules for user folders would rewrite the name
    // inside it, and the full path would then no longer be found.
    std::string forme = texte_chemin(profil);
    // A very short path such as "/" or "C:\" would be replaced all over the text, so anything
    // under 4 bytes is left alone.
    if (forme.size() >= 4) {
        // A message may spell the same path with either slash, so it is searched as given, with
        // forward slashes and with backslashes.
        std::string barres = forme, contre_barres = forme;
        std::replace(barres.begin(), barres.end(), '\\', '/');
        std::replace(contre_barres.begin(), contre_barres.end(), '/', '\\');
        for (std::string const* f : { &forme, &barres, &contre_barres })
            if (f->size() >= 4)
                resultat = remplacer_exactement(resultat, *f, "~");
    }

    // Each rule works on the output of the one before, so the order of the list counts. In
    // "TOKEN=ghp_…" the first rule has already replaced the whole value when the token rule runs.
    for (RegleNettoyage const& regle : regles_nettoyage())
        resultat = appliquer_regle(regle, resultat);
    return resultat;
}

// Optional fields without a value are left out instead of being written as null; lire_rapport
// accepts both forms.
json rapport_en_json(Rapport const& rapport)
{
    json valeur = json::object();
    valeur["source"] = rapport.source;
    valeur["consentement"] = rapport.consentement;
    valeur["version"] = rapport.version;
    valeur["systeme"] = json { { "os", rapport.systeme.os }, { "version", rapport.systeme.version },
        { "arch", rapport.systeme.arch }, { "detail", rapport.systeme.detail } };
    valeur["etape"] = rapport.etape;
    valeur["message"] = rapport.message;
    valeur["journal"] = rapport.journal;
    if (rapport.contact)
        valeur["contact"] = *rapport.contact;
    if (rapport.automatique)
        valeur["automatique"] = *rapport.automatique;
    if (rapport.occurrences)
        valeur["occurrences"] = *rapport.occurrences;
    return valeur;
}

namespace {

Resultat<std::string> texte_requis(json const& objet, char const* cle)
{
    auto it = objet.find(cle);
    if (it == objet.end())
        return echec(fmt::format("champ « {} » manquant", cle));
    if (!it->is_string())
        return echec(fmt::format("champ « {} » : texte attendu", cle));
    return it->get<std::string>();
}

}

// Strict on types and required fields, and it stops at the first fault with a message naming the
// field. Keys it does not know are ignored.
Resultat<Rapport> lire_rapport(json const& valeur)
{
    if (!valeur.is_object())
        return echec("rapport : objet attendu");
    Rapport rapport;
    for (auto [cle, champ] : { std::pair { "source", &rapport.source }, std::pair { "version", &rapport.version },
             std::pair { "etape", &rapport.etape }, std::pair { "message", &rapport.message },
             std::pair { "journal", &rapport.journal } }) {
        auto texte = texte_requis(valeur, cle);
        if (!texte)
            return echec(std::move(texte).error());
        *champ = std::move(*texte);
    }
    auto consentement = valeur.find("consentement");
    if (consentement == valeur.end() || !consentement->is_boolean())
        return echec("champ « consentement » manquant ou non booléen");
    rapport.consentement = consentement->get<bool>();

    auto systeme = valeur.find("systeme");
    if (systeme == valeur.end() || !systeme->is_object())
        return echec("champ « systeme » manquant ou invalide");
    // "version" also exists at the top level; the added context tells which of the two an error is
    // about.
    for (auto [cle, champ] : { std::pair { "os", &rapport.systeme.os }, std::pair { "version", &rapport.systeme.version },
             std::pair { "arch", &rapport.systeme.arch }, std::pair { "detail", &rapport.systeme.detail } }) {
        auto texte = texte_requis(*systeme, cle);
        if (!texte)
            return echec(std::move(texte).error().contexte("systeme"));
        *champ = std::move(*texte);
    }

    // For the three optional fields null counts as absent, while a value of the wrong type is an
    // error.
    if (auto it = valeur.find("contact"); it != valeur.end() && !it->is_null()) {
        if (!it->is_string())
            return echec("champ « contact » : texte attendu");
        rapport.contact = it->get<std::string>();
    }
    if (auto it = valeur.find("automatique"); it != valeur.end() && !it->is_null()) {
        if (!it->is_boolean())
            return echec("champ « automatique » : booléen attendu");
        rapport.automatique = it->get<bool>();
    }
    if (auto it = valeur.find("occurrences"); it != valeur.end() && !it->is_null()) {
        // A non-negative number may be stored as signed or unsigned depending on how the JSON was
        // made, so both are accepted. A float such as 3.0 is refused, and so is 4294967296, which
        // would not fit in the 32-bit field.
        bool entier = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!entier || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return echec("champ « occurrences » : entier de 0 à 4294967295 attendu");
        rapport.occurrences = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return rapport;
}

std::string libelle_etat_passerelle(StatutPasserelle statut)
{
    switch (statut) {
    case StatutPasserelle::Arretee:
        return "arrêtée";
    case StatutPasserelle::Demarrage:
        return "en démarrage";
    case StatutPasserelle::Prete:
        return "prête";
    case StatutPasserelle::Erreur:
        return "en erreur";
    case StatutPasserelle::Externe:
        return "lancée hors de l’application";
    }
    // Reached only by a value outside the listed ones. Leaving out a default case lets the
    // compiler warn when a status is added without a label.
    return "inconnu";
}

// Keeps the end of the log under two limits, first by lines and then by bytes, so a few huge lines
// cannot make the extract large.
std::string extrait_journal(std::string_view octets)
{
    constexpr std::size_t lignes_gardees = 300;
    constexpr std::size_t octets_gardes = 120000;

    std::string texte = texte_utf8(octets);
    // These are views into `texte`, which must stay alive and unchanged until the extract is
    // assembled.
    std::vector<std::string_view> lignes;
    std::string_view reste = texte;
    // A final line break adds no empty line: "a\nb\n" gives two lines. A last line without a break
    // is kept by the branch below.
    while (!reste.empty()) {
        std::size_t fin = reste.find('\n');
        if (fin == std::string_view::npos) {
            lignes.push_back(reste);
            break;
        }
        std::string_view ligne = reste.substr(0, fin);
        if (ligne.ends_with('\r'))
            ligne.remove_suffix(1);
        lignes.push_back(ligne);
        reste.remove_prefix(fin + 1);
    }

    std::string extrait;
    // With 450 lines the copy starts at index 150; with 300 or fewer it starts at 0.
    std::size_t premiere = lignes.size() > lignes_gardees ? lignes.size() - lignes_gardees : 0;
    for (std::size_t i = premiere; i < lignes.size(); ++i) {
        if (i > premiere)
            extrait += '\n';
        extrait.append(lignes[i]);
    }
    // Removes blank lines at the front; an extract made of line breaks alone becomes empty.
    std::size_t debut = extrait.find_first_not_of("\r\n");
    extrait.erase(0, debut == std::string::npos ? extrait.size() : debut);

    if (extrait.size() > octets_gardes) {
        // The cut falls at a byte count and may land inside a character. Moving forward to the
        // next character start keeps the text valid UTF-8 and the size at or under the limit.
        std::size_t coupe = extrait.size() - octets_gardes;
        while (coupe < extrait.size() && (static_cast<unsigned char>(extrait[coupe]) & 0xC0) == 0x80)
            ++coupe;
        extrait.erase(0, coupe);
    }
    return extrait;
}

std::string ligne_version_systeme(std::string_view brut, std::string_view repli, std::filesystem::path const& profil)
{
    std::string decode = texte_utf8(brut);
    // `ligne` may refer to the characters of `decode`, so `decode` has to outlive it. When nothing
    // remains after trimming, `repli` takes its place.
    std::string_view ligne = rogner(decode);
    // Redaction comes before the cut to 80: a value cut in half might no longer match its rule and
    // would stay in the text.
    std::string caviarde = caviarder_texte(ligne.empty() ? repli : ligne, profil);
    return std::string(premiers_scalaires(caviarde, 80));
}

Rapport construire_rapport(Chemins const& chemins, std::string_view libelle_passerelle, std::string_view etape,
    std::string_view message)
{
    // Picks the log that fits the step: these three read the installation log, any other step
    // reads the gateway's.
    bool installation = etape == "installation" || etape == "espace-disque" || etape == "mise-a-jour";
    std::filesystem::path journal = chemins.donnees_app / (installation ? "installation.log" : "passerelle.log");

    std::string version_kelo = lire_version_active(chemins.dossier_installation).value_or("non installé");
    std::string detail = fmt::format("Kelo Desktop {} · Kelo {} · passerelle {}", version_application(), version_kelo,
        texte_utf8(libelle_passerelle));

    plateforme::DescriptionSysteme description = plateforme::decrire_systeme();

    Rapport rapport;
    rapport.source = "kelo-desktop";
    // Building a report does not grant consent; the field starts out false.
    rapport.consentement = false;
    rapport.version = std::string(version_application());
    rapport.systeme = Systeme {
        .os = description.os,
        .version = ligne_version_systeme(description.version, "Linux", chemins.profil),
        .arch = description.arch,
        .detail = premiers(detail, 80),
    };
    rapport.etape = premiers(etape, 200);
    // Redacted over its full length and shortened afterwards, for the same reason as in
    // ligne_version_systeme.
    rapport.message = premiers(caviarder_texte(message, chemins.profil), 4000);
    // A log that cannot be read gives an empty journal and does not stop the report. The extract
    // is taken first, so the rules run over at most 120000 bytes instead of the whole log.
    rapport.journal = caviarder_texte(extrait_journal(lire_fichier_si_present(journal).value_or("")), chemins.profil);
    return rapport;
}

Resultat<json> preparer_rapport(Etat& etat, std::string const& etape, std::string const& message)
{
    // The status is refreshed and turned into a label within one call of `avec`. The label comes
    // out as its own string, so the log reading and redaction happen outside that call.
    std::string libelle = etat.suivi_passerelle.avec([&](SuiviPasserelle& suivi) {
        actualiser_passerelle(suivi, etat.chemins.donnees_app);
        return libelle_etat_passerelle(suivi.statut);
    });
    return rapport_en_json(construire_rapport(etat.chemins, libelle, etape, message));
}

// Gives the page the same redaction as the reports, with the profile path taken from the
// application state.
Resultat<json> nettoyer_texte(Etat& etat, std::string const& texte)
{
    return json(caviarder_texte(texte, etat.chemins.profil));
}

}
