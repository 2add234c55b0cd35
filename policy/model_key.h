// model_key: the model key's vocabulary, spelled once for QorTool's storage
// signer, qorutil's storage key source and qorutil import-key. A secure
// storage keeps the model key as the property "QOR_Model_key": the RSA-2048
// modulus n and then the private exponent d, each big-endian and left-padded
// to 256 bytes; and its certificate as "QOR_Model_cert", in PEM text.
#pragma once

#include <stdint.h>

constexpr char POLICY_MODEL_KEY_NAME[] = "QOR_Model_key";
constexpr char POLICY_MODEL_CERT_NAME[] = "QOR_Model_cert";
constexpr uint32_t POLICY_MODEL_KEY_NAME_LEN = sizeof POLICY_MODEL_KEY_NAME - 1;
constexpr uint32_t POLICY_MODEL_CERT_NAME_LEN = sizeof POLICY_MODEL_CERT_NAME - 1;
// n, and then d.
constexpr uint32_t POLICY_MODEL_KEY_PART_BYTES = 256;
constexpr uint32_t POLICY_MODEL_KEY_BYTES = 2 * POLICY_MODEL_KEY_PART_BYTES;
