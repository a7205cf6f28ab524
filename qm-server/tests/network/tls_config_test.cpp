#include "network/tls_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using test::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string asn1_time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
}

TEST(SelfSignedCertificate, HasTheCertificateAndFileProperties) {
  TempDir tmp;
  auto cert_path = tmp.path / "data" / "self_signed_cert.pem";
  auto key_path = tmp.path / "data" / "self_signed_key.pem";
  ASSERT_TRUE(generate_self_signed_certificate(cert_path, key_path).ok());

  EXPECT_EQ(mode_of(tmp.path / "data"), 0700u);
  EXPECT_EQ(mode_of(key_path), 0600u);

  for (const auto& path : {cert_path, key_path}) {
    SCOPED_TRACE(path.string());
    std::string text = slurp(path);
    ASSERT_TRUE(text.ends_with("\r\n"));
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);  // no bare LF anywhere
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
    auto blocks = parse_pem(text);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].label, path == cert_path ? "CERTIFICATE" : "PRIVATE KEY");
  }

  auto der = parse_pem(slurp(cert_path))[0].der;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
  EXPECT_GE(X509_NAME_get_index_by_NID(X509_get_subject_name(cert), NID_commonName, -1), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  std::size_t group_len = 0;
  EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);  // signed with its own key

  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_time_text(not_before), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_time_text(not_after), "40960101000000Z");

  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))),
            "localhost");
  ASSERT_EQ(ip->type, GEN_IPADD);
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  const unsigned char* octets = ASN1_STRING_get0_data(ip->d.iPAddress);
  EXPECT_EQ(std::vector<int>(octets, octets + 4), (std::vector<int>{127, 0, 0, 1}));
  GENERAL_NAMES_free(names);
  X509_free(cert);

  // The key file holds the certificate's own key.
  EXPECT_TRUE(load_tls_config(cert_path, key_path).ok());
}

TEST(SelfSignedCertificate, KeptWhileBothFilesExistRegeneratedWhenOneIsGone) {
  TempDir tmp;
  auto cert_path = tmp.path / "data" / "cert.pem";
  auto key_path = tmp.path / "data" / "key.pem";
  ASSERT_TRUE(generate_self_signed_certificate(cert_path, key_path).ok());
  std::string first_cert = slurp(cert_path);

  ASSERT_TRUE(generate_self_signed_certificate(cert_path, key_path).ok());
  EXPECT_EQ(slurp(cert_path), first_cert);

  std::filesystem::remove(key_path);
  ASSERT_TRUE(generate_self_signed_certificate(cert_path, key_path).ok());
  EXPECT_NE(slurp(cert_path), first_cert);
  EXPECT_TRUE(load_tls_config(cert_path, key_path).ok());  // the two belong together again
}

TEST(SelfSignedCertificate, DataPathThatIsAFileFailsWithTheSystemsText) {
  TempDir tmp;
  write_file(tmp.path / "data", "not a folder");
  auto result = generate_self_signed_certificate(tmp.path / "data" / "c.pem",
                                                 tmp.path / "data" / "k.pem");
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
}

// PEM texts of keys and certificates in the formats an administrator may bring.
struct Material {
  TempDir tmp;
  std::filesystem::path cert, key, other_key, rsa_cert, rsa_pkcs1_key, ec_sec1_key, ec_cert;

  Material() {
    cert = tmp.path / "c.pem";
    key = tmp.path / "k.pem";
    EXPECT_TRUE(generate_self_signed_certificate(cert, key).ok());
    auto other_cert = tmp.path / "c2.pem";
    other_key = tmp.path / "k2.pem";
    EXPECT_TRUE(generate_self_signed_certificate(other_cert, other_key).ok());

    rsa_cert = tmp.path / "rsa_cert.pem";
    rsa_pkcs1_key = tmp.path / "rsa_key_pkcs1.pem";
    ec_cert = tmp.path / "ec_cert.pem";
    ec_sec1_key = tmp.path / "ec_key_sec1.pem";
    std::string dir = tmp.path.string();
    auto r = test::run_command(
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa8.pem -out rsa_cert.pem"
        " -subj /CN=localhost -days 2"
        " && openssl rsa -in rsa8.pem -traditional -out rsa_key_pkcs1.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec8.pem"
        " -out ec_cert.pem -subj /CN=localhost -days 2"
        " && openssl ec -in ec8.pem -out ec_key_sec1.pem");
    EXPECT_EQ(r.status, 0) << r.output;
  }
};

TEST(LoadTlsConfig, AcceptsAndRefusesKeyFiles) {
  Material m;
  auto p = [&](const char* name) { return (m.tmp.path / name).string(); };
  write_file(p("two_keys.pem"), slurp(m.key) + slurp(m.other_key));
  write_file(p("key_and_cert.pem"), slurp(m.cert) + slurp(m.key));
  write_file(p("only_cert.pem"), slurp(m.cert));
  write_file(p("garbage_key.pem"), pem_encode("PRIVATE KEY", "definitely not DER"));
  write_file(p("bad_section_then_key.pem"),
             "-----BEGIN PRIVATE KEY-----\r\n@@@\r\n-----END PRIVATE KEY-----\r\n" + slurp(m.key));
  write_file(p("empty.pem"), "");
  std::filesystem::create_directory(p("a_folder"));

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // empty: accepted; "*": any text of the TLS library
  };
  const Case cases[] = {
      {"pkcs8 key", m.cert, m.key, ""},
      {"rsa pkcs1 key", m.rsa_cert, m.rsa_pkcs1_key, ""},
      {"ec sec1 key", m.ec_cert, m.ec_sec1_key, ""},
      {"key and certificate in the key file", m.cert, p("key_and_cert.pem"), ""},
      {"unparsable section skipped", m.cert, p("bad_section_then_key.pem"), ""},
      {"two keys", m.cert, p("two_keys.pem"), "private key format not supported"},
      {"no key", m.cert, p("only_cert.pem"), "private key format not supported"},
      {"empty key file", m.cert, p("empty.pem"), "private key format not supported"},
      {"key block that is no key", m.cert, p("garbage_key.pem"), "unknown or invalid key format"},
      {"key of another certificate", m.cert, m.other_key, "*"},
      {"missing certificate file", p("nope.pem"), m.key,
       "failed to open file `" + p("nope.pem") + "`: No such file or directory (os error 2)"},
      {"missing key file", m.cert, p("nokey.pem"),
       "failed to open file `" + p("nokey.pem") + "`: No such file or directory (os error 2)"},
      {"key path is a folder", m.cert, p("a_folder"),
       "failed to read from file `" + p("a_folder") + "`: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = load_tls_config(c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      if (c.error == "*")
        EXPECT_FALSE(result.error().empty());
      else
        EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(Pem, ParsesSectionsAndFlagsBrokenOnes) {
  std::string good = pem_encode("CERTIFICATE", std::string(100, '\x42'));
  auto blocks = parse_pem("junk before\n" + good + "between\n" +
                          "-----BEGIN X-----\nQUJD\n-----END X-----\n" +
                          "-----BEGIN Y-----\n!!\n-----END Y-----\n" + "-----BEGIN Z-----\nQUJD\n");
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der, std::string(100, '\x42'));
  EXPECT_TRUE(blocks[1].valid);
  EXPECT_EQ(blocks[1].der, "ABC");
  EXPECT_FALSE(blocks[2].valid);  // bad base64
  EXPECT_FALSE(blocks[3].valid);  // no END line
}

}  // namespace
}  // namespace qm::net
