#pragma once

// Keys made for tests only, with openssl genpkey: none of them signs anything real.
namespace nimbrel::push_test_keys {

inline constexpr const char* kP256Pkcs8 = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgF9eStywOiMCIVuWG
gIarF53ceZPQxyreCE4u+xYdF4ShRANCAASiqOYECvUhFukcWMN7ab+yM2GDrbVR
aPi3a8+4Q24FdNI1O4zb5BHz7Q2dNJ8X2xf+3eKEOHzHatfjGEMlgvoh
-----END PRIVATE KEY-----
)";
inline constexpr const char* kP256Sec1 = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEIBfXkrcsDojAiFblhoCGqxed3HmT0Mcq3ghOLvsWHReEoAoGCCqGSM49
AwEHoUQDQgAEoqjmBAr1IRbpHFjDe2m/sjNhg621UWj4t2vPuENuBXTSNTuM2+QR
8+0NnTSfF9sX/t3ihDh8x2rX4xhDJYL6IQ==
-----END EC PRIVATE KEY-----
)";
inline constexpr const char* kP384 = R"(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBXeeiIcGeCdrpNpg+8
qz41U8ZEUO8mplSwpXYvJH40MllnARRJUdwFRrVYs6krqBmhZANiAATuZCdhtTb4
nP6+9tGgBjMmL55te3SV28NyF0o8Y7FceRSOPHz/KFQ+x9iTGwnCtiRyXk+bKnHg
utJ6MfJM3ykiqcOtgTebIB8JRH/W8qQ+vjbwgrj9xFUFzLbtc2N/kQM=
-----END PRIVATE KEY-----
)";
inline constexpr const char* kEd25519 = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIBNbqokRZuSddlS8RkUPgdiCTk92Br9VbMLPkwd2WxIU
-----END PRIVATE KEY-----
)";
inline constexpr const char* kRsa = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBALop8ZsHfo1EXwoL
RI7hhLX11Q53FDR+zCWX/9YoOVv4QLwBujJb1pvwyrQIRVMEkqoOTSvHwIArjoiL
MF79Ziy7C/FnEOqVfuH6X5+yuNTULPPWPAfwi16KviMa1dtFEXjxYjvL1/S0U1SL
k6s8UkeNqqbnsQrahK4ZrULKv0dhAgMBAAECgYBM2W/BXbCiRG0vSkN88B/GtbrE
A+g1W3qOslaMY4J6MtsWQWhJzZukOByVgSyM/sBEry6wOf9/aXunZj4LmHOKoitm
ueeF2OWSts7ig3nzIjNnf0exJmJdReIvRzWsV/3Vcf+eAlb47GcrlxEhZOIsfBAl
J/YuKtnobnSM/P12gQJBAPSmdTtWv/EJe3+ruZzoF8Vz8DUa4hpTxrGluDoIQyw4
YKfTpceShLisuvYFl7kBheY188sIvqmSKMDjMo2vYjkCQQDCzOIlWNsiUOqXh4tz
DhaD3TOsfgJe0r6V3A3noEXQWCAkkTdt671HcemY6rXVYPs0AbfSwtksbGygkB64
d+5pAkB/uZPEugKVbZTrT5UlBMq8TE4g+3sFsa0vO8yVh5DCOmDD3axUJ/tgitVE
8iCG9vOX/5za6CLaVrMuGK9g5yqJAkEAvxvP1UH6Ig1uSOCyf1rX3eAafORWoP5x
+YWcopvLQh3i0t0gmxdGZ5wqx1mksETnzVrOI9gCxaFNZKxfZyxJ2QJBALopWL98
ParwcmKMDD/NTml6MfqY0JFMNXuV2vACxPvz506UZ8IGllekQBmue8zL+83eYnFF
nsxFr02aRaXyaEY=
-----END PRIVATE KEY-----
)";
inline constexpr const char* kEncryptedP256 = R"(-----BEGIN ENCRYPTED PRIVATE KEY-----
MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjvrwXnNB0DAwICCAAw
DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEMPxTbkb4+Gw8fv99iD35HwEgZAp
PxWRMHk1q3tn9EOrr0EBBHHXAyTLcKZ3buN6NErszPE5/PBZylvCiKqLqK3h3OoJ
n7LYQ539E9wUUPX1lnV7VZWt/lSoeMuG07gLWf+kbA+P/xeM5VSkqQegtDDOCnqG
My+ksbxnk5VDmiiSGjkLEC/Ws3qLooBmo4R/Zgx+vO5YQ94Johuh3e6eVHXpEeY=
-----END ENCRYPTED PRIVATE KEY-----
)";

}  // namespace nimbrel::push_test_keys
