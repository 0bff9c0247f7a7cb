#pragma once
// RADIUS packets captured once, octet for octet, between radclient/radeapclient/
// eapol_test and FreeRADIUS 3.2.1 (shared secret "testing123"), and the example
// packets of RFC 2865 section 7 (shared secret "xyzzy5461"). Hexadecimal text;
// BH::hexToByteArray gives the octets. Test and benchmark data only.
#include <string_view>

namespace asx::NaxRadius::vectors {

inline constexpr std::string_view kSecret = "testing123";

// radclient: User-Name "alice", User-Password "alicepw", NAS-Identifier "test-nas", Message-Authenticator (73 octets).
inline constexpr std::string_view kPapAliceRequest =
    "014400491e6235de0738c588b63d94b0e717bd680107616c69636502126d0da3c98278f6219e75d41008fd9c7b200a74"
    "6573742d6e61735012f227daeb5842ef2493a89654b68734b0";

// FreeRADIUS: Access-Accept with Reply-Message "Hello alice" and Class "upstream-class" (49 octets).
inline constexpr std::string_view kPapAliceAccept =
    "02440031dfb1cb6b8b1e4ec31ec86e83079561f8120d48656c6c6f20616c6963651910757073747265616d2d636c6173"
    "73";

// radclient: User-Name "jürgen", User-Password "pässwörd-ß" (UTF-8), Message-Authenticator (65 octets).
inline constexpr std::string_view kPapJuergenRequest =
    "01460041104abd2b89e58eeb8a2daa95effde97201096ac3bc7267656e02123e99b81456e0f49a944ce86e749b295650"
    "12e9ded0e1ab528aefe33985f8e257b8ea";

// FreeRADIUS: Access-Accept without attributes (20 octets).
inline constexpr std::string_view kPapJuergenAccept =
    "02460014b77f7fe2bcc9eede67418dbee811b6ce";

// radclient: User-Name "carol", a 40-octet User-Password, Proxy-State 01020304 (83 octets).
inline constexpr std::string_view kPapCarolRequest =
    "0119005321aab41236658b3542aa2ee86ebfac0f01076361726f6c023254bc5af63b2d422c3b25b7937087cee8e30153"
    "c2c4c408a065f8f31abb014dd07a633973f40da830726c57f78ef2b44b210601020304";

// FreeRADIUS: Access-Accept echoing the Proxy-State (26 octets).
inline constexpr std::string_view kPapCarolAccept =
    "0219001a2c320d54fabb9fca5031ee874de34c40210601020304";

// radclient: User-Name "alice", User-Password "wrong", Message-Authenticator (63 octets).
inline constexpr std::string_view kPapWrongRequest =
    "01a8003fb5fa97b1d4e164ad8ae3750a8457891d0107616c69636502126287ff36c68dc23568c8af01567482e8501278"
    "4db853c8b3967eb13567b083b3775e";

// FreeRADIUS: Access-Reject (49 octets).
inline constexpr std::string_view kPapWrongReject =
    "03a80031ce3e20a5602cb57ed1ee8cbdab6d9270120d48656c6c6f20616c6963651910757073747265616d2d636c6173"
    "73";

// radclient: Accounting-Request, User-Name "alice", Acct-Status-Type Start, Acct-Session-Id "s1" (37 octets).
inline constexpr std::string_view kAcctRequest =
    "04f200253ee670094a4f535f73de85efa7b3d4f20107616c6963652806000000012c047331";

// FreeRADIUS: Accounting-Response (20 octets).
inline constexpr std::string_view kAcctResponse =
    "05f2001468a64025c31618390e9403b210b562e7";

// radeapclient: EAP-Response/Identity "alice" (Message-Authenticator before EAP-Message) (69 octets).
inline constexpr std::string_view kEapIdentityRequest =
    "01340045d7ba21bc81f5570189d3c419df3d73ac0107616c69636504067f0000010506000000005012ffc1de7be4cf4c"
    "39477e17f853501b044f0c02b7000a01616c696365";

// FreeRADIUS: Access-Challenge, EAP-Request/MD5-Challenge id 0xB8, Message-Authenticator, State (80 octets).
inline constexpr std::string_view kEapMd5Challenge =
    "0b340050cc81da65c10ce48ea8db0fd7045e56d34f1801b800160410a12c5cb09f45ae92f7b269189d1441c05012b5d0"
    "1b6a0f41630c6f23959e6c0241cb181238578b5438ef8fd3910922ef0aaae922";

// radeapclient: EAP-Response/MD5 for password "alicepw" with that State (99 octets).
inline constexpr std::string_view kEapMd5ResponseRequest =
    "016500637a854817e5e14c1e10cb31b3fc36e54f0107616c69636504067f000001050600000000501213e58d71e6418a"
    "1e9a75d038309bf632181238578b5438ef8fd3910922ef0aaae9224f1802b800160410c885b745b2fb60fcac3a21ad3c"
    "e17699";

// FreeRADIUS: Access-Accept with EAP-Success and Message-Authenticator (80 octets).
inline constexpr std::string_view kEapMd5Accept =
    "0265005069c6a2a47f8cad47ad8b11546c6940b1120d48656c6c6f20616c6963651910757073747265616d2d636c6173"
    "734f0603b800045012bb09d79a1a02c23e2e1a01a70fe0d4ce0107616c696365";

// eapol_test: EAP-TTLS ClientHello (326 octets).
inline constexpr std::string_view kTtlsClientHelloRequest =
    "0102014645a9ca0134643e7432a42e624e03be8b010b616e6f6e796d6f757304067f0000011f1330322d30302d30302d"
    "30302d30302d30310c06000005783d06000000130606000000024d18434f4e4e4543542031314d627073203830322e31"
    "31624fc002be00be150016030100b3010000af03032f3c5f2ddc938ad791db99d67bd48fe7f1fd22d1a63a59b378dca1"
    "7530741e1c000038c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c013"
    "0033009d009c003d003c0035002f00ff0100004e000b000403000102000a000c000a001d0017001e0019001800160000"
    "00170000000d002a0028040305030603080708080809080a080b08040805080604010501060103030301030204020502"
    "06021812d00c0c2fd1b2199bee8b1c098d85878350127d5077371e871c51797d8897357e1a10";

// FreeRADIUS: Access-Challenge, first TTLS fragment of 1024 octets in five EAP-Message attributes (1090 octets).
inline constexpr std::string_view kTtlsServerHelloChallenge =
    "0b020442896485d77472851fd5ffdcd9b606f4724fff01bf040015c000000588160303003d020000390303a75c870c83"
    "5b713a0e716dc9315398da5914d4f50710031893b6c52a81a3d25e00c030000011ff01000100000b0004030001020017"
    "000016030304070b00040300040000026e3082026a30820211a00302010202146af174ca7ee066156927fb6c9421001d"
    "acffa50c300a06082a8648ce3d04030230193117301506035504030c0e5241444955532054657374204341301e170d32"
    "36313231393034343632305a170d3237303131383034343632305a30163114301206035504030c0b7261646975732e74"
    "65737430820122300d06092a864886f70d01010105000382010f003082010a028201014fff00c2a6953810f033841582"
    "4ffdf0b954374431e9bdc7de72d32cc5355bac8c35a4217cb41ba2ce76d027314562a6dea3ab60cee922b6b2c143b58a"
    "73f1ea9a6c1acb230bdadfdd77c46b386d2ebea005d11cd1a34348b83741677ae0af05cea4c2a2f5561ad66fd005fa26"
    "ee02541ee7d1c7077de62dec11ac7ea67baafe9f8c0f4415366c22be92cefce350c595ce54caa4e758186ed7825a211d"
    "0eaa64eb8158fc37d45746def38d4a12cb5838ff0c19adeb6a4520820642d851dee0e8fc17236787db7c4e7ebcb49d84"
    "4de75f6e39c739ee9b0de049ac781685cd7498902e293bba92c8ff1a6d54a0a3b5ba77d847d3972c20a8e8ce0caf80da"
    "fae84fff1a07aae30203010001a36f306d30130603551d25040c300a06082b0601050507030130160603551d11040f30"
    "0d820b7261646975732e74657374301d0603551d0e0416041484de7b767e43953dc9f7245554c245f48eb51f74301f06"
    "03551d23041830168014ba64298ebb7bb9518e3f4f03873b7636e773253d300a06082a8648ce3d040302034700304402"
    "20672bba56bc334fab8732f7711dc70bbec920a49e3cccf1839b1188f17c2d5aab02205b16bf600123d05b75fe27bd1f"
    "fa3007302a3eba1324c1f9cc206624519c0e9900018c308201883082012da003020102021404244796aac0728a7daf0d"
    "059d926534ccabc53c300a06082a8648ce4fff3d04030230193117301506035504030c0e524144495553205465737420"
    "4341301e170d3236313231393034343632305a170d3237303131383034343632305a30193117301506035504030c0e52"
    "414449555320546573742043413059301306072a8648ce3d020106082a8648ce3d030107034200046bec6891d027fa25"
    "847dab34482377f31ef20d5efd40486c099669b87e91dfe6f3750642944c2f0f6ba9b7706a4534fd68013bdfea228043"
    "86173609022993a7a3533051301d0603551d0e04160414ba64298ebb7bb9518e3f4f03873b7636e773253d301f060355"
    "1d23041830168014ba64298ebb7bb9518e3f4f03873b7636e773253d300f06034f0e551d130101ff0405300301015012"
    "0a89b78a9c50f7af429ffaf18fd4bf771812d00c0c2fd2b3199bee8b1c098d858783";

// eapol_test: the last EAP-TTLS request of the conversation (211 octets).
inline constexpr std::string_view kTtlsFinalRequest =
    "010500d37fad89497c44883753c1e1d94bdc9b36010b616e6f6e796d6f757304067f0000011f1330322d30302d30302d"
    "30302d30302d30310c06000005783d06000000130606000000024d18434f4e4e4543542031314d627073203830322e31"
    "31624f4d02c1004b15001703030040c98f58d2853f06b2958f4df746d4fac904a8cc7a0c7e7d18b6e6280f0f4b8ebdd2"
    "507dcd523e3f7cd549f677e20fd48b2c10f51db04ad39b6b1eff593ad0aed61812d00c0c2fd4cd199bee8b1c098d8587"
    "8350123f99b65caeb90465cc431c31684a84d0";

// FreeRADIUS: Access-Accept with Microsoft Vendor-Specific MPPE keys, EAP-Success, Message-Authenticator (171 octets).
inline constexpr std::string_view kTtlsAccept =
    "020500ab717f164138509396c2215bb50b6b1c101a3a00000137113486d9cfa0bda59a1057ac42ce6e9720c86807d23a"
    "1f0eda9ab4e2213b8edcb26b441477b3e8c409b58a53074305a2a99f51c01a3a0000013710348d6f48dc260fba2aba53"
    "ec926b1cf27b44ba017e1bc5e5038c150474894ac485ea380d75af3c7afc34ba2692b7c14558aeb04f0603c100045012"
    "c5506a113f8fcd9b6efbc515102b8edc010b616e6f6e796d6f7573";

inline constexpr std::string_view kRfcSecret = "xyzzy5461";
// RFC 2865 section 7.1: Access-Request of "nemo", password "arctangent" (56 octets).
inline constexpr std::string_view kRfc71Request =
    "010000380f403f9473978057bd83d5cb98f4227a01066e656d6f02120dbe708d93d413ce3196e43f782a0aee0406c0a8"
    "0110050600000003";
// RFC 2865 section 7.1: the Access-Accept (38 octets).
inline constexpr std::string_view kRfc71Accept =
    "0200002686fe220e7624ba2a1005f6bf9b55e0b20606000000010f06000000000e06c0a80103";
// RFC 2865 section 7.2: CHAP Access-Request of "flopsy" (71 octets).
inline constexpr std::string_view kRfc72Request =
    "010100472aee86f08d0d55969ca5978e0d3367a20108666c6f707379031316e97557c316185895f293ff634407727504"
    "06c0a80110050600000014060600000002070600000001";
// RFC 2865 section 7.2: the Access-Accept (56 octets).
inline constexpr std::string_view kRfc72Accept =
    "0201003815efbc7dab26cfa3dc34d9c03c8601a40606000000020706000000010806fffffffe0a06000000020d060000"
    "00010c06000005dc";
// RFC 2865 section 7.3: Access-Request of "mopsy", password "challenge" (57 octets).
inline constexpr std::string_view kRfc73Request =
    "01020039f3a47a1f6a6d76710b947ab93041a03901076d6f707379021233657573778289b570885e15084825c50406c0"
    "a80110050600000007";
// RFC 2865 section 7.3: the Access-Challenge with State "32769430" (78 octets).
inline constexpr std::string_view kRfc73Challenge =
    "0b02004e36f3c8764ae8c71157403c0c71ff9c4512304368616c6c656e67652033323736393433302e2020456e746572"
    "20726573706f6e73652061742070726f6d70742e180a3332373639343330";
// RFC 2865 section 7.3: the second Access-Request, response "99101462", as printed: its State length octet (0x10) runs past Length (erratum 6486) (67 octets).
inline constexpr std::string_view kRfc73Response =
    "01030043b122556d428a13d0d6253807c457ecf001076d6f7073790212692c1f205fc081b919b95195f561a5810406c0"
    "a8011005060000000718103332373639343330";
// RFC 2865 section 7.3: the Access-Reject answering it (20 octets).
inline constexpr std::string_view kRfc73Reject =
    "03030014a42f4fca45916c4e09c8340f9e746aa0";

// Every captured request with the answer it got.
struct Exchange {
  const char* name;
  std::string_view request;
  std::string_view answer;
  std::string_view secret;
  bool withMessageAuthenticator;  // the answer carries one
};
inline constexpr Exchange kExchanges[] = {
    {"PAP accept", kPapAliceRequest, kPapAliceAccept, kSecret, false},
    {"empty accept", kPapJuergenRequest, kPapJuergenAccept, kSecret, false},
    {"Proxy-State copied", kPapCarolRequest, kPapCarolAccept, kSecret, false},
    {"reject", kPapWrongRequest, kPapWrongReject, kSecret, false},
    {"accounting response", kAcctRequest, kAcctResponse, kSecret, false},
    {"EAP-MD5 challenge", kEapIdentityRequest, kEapMd5Challenge, kSecret, true},
    {"EAP-MD5 accept", kEapMd5ResponseRequest, kEapMd5Accept, kSecret, true},
    {"TTLS fragment", kTtlsClientHelloRequest, kTtlsServerHelloChallenge, kSecret, true},
    {"TTLS accept", kTtlsFinalRequest, kTtlsAccept, kSecret, true},
    {"RFC 7.1 accept", kRfc71Request, kRfc71Accept, kRfcSecret, false},
    {"RFC 7.2 accept", kRfc72Request, kRfc72Accept, kRfcSecret, false},
    {"RFC 7.3 challenge", kRfc73Request, kRfc73Challenge, kRfcSecret, false},
    {"RFC 7.3 reject", kRfc73Response, kRfc73Reject, kRfcSecret, false},
};

}  // namespace asx::NaxRadius::vectors
