// The built-in licence agreement.
#include "utility/handlers.h"

namespace orvane::utility::handlers {

// clang-format off
const std::string_view EULA_TEXT = R"EULA(ORVANE CENTER END USER LICENSE AGREEMENT

日本語の契約文は、このページの下の方にあります。

Please read the terms of this End User License Agreement (this "Agreement") carefully before using Orvane Center (the "Software"). The Software is provided by the Orvane Center developers (the "Provider").

By installing, copying or otherwise using the Software, you agree to be bound by this Agreement. If you do not agree to this Agreement, stop using the Software at once and destroy every copy of it in your possession.

The Software comprises the computer programs of Orvane Center and all accompanying files, such as manuals, configuration samples and other documentation.

1. Rights in the Software
The Software is licensed, not sold. The Provider retains all rights, title and interest in the Software and in every copy of it, including copyrights and other intellectual property rights. You receive only the right to use the Software as this Agreement allows.

2. Prohibition of Reverse Engineering
You shall not reverse engineer, decompile, disassemble or otherwise analyse the Software in order to obtain its source code or its internal structure, except to the extent that applicable law expressly permits such activity notwithstanding this limitation.

3. Prohibition of Rental and Hosting
You shall not rent, lease or lend the Software, and you shall not use it to provide commercial hosting, time-sharing or service-bureau services to third parties.

4. Prohibition of Resale
You shall not sell, resell, sublicense, distribute or otherwise transfer the Software or any right in it to a third party without the prior written consent of the Provider.

5. Termination
This Agreement remains in effect until it is terminated. It terminates automatically if you breach any of its terms. Upon termination you shall stop using the Software and destroy every copy of it in your possession.

6. Limited Warranty
The Software is provided "as is". To the extent permitted by applicable law, the Provider makes no warranty of any kind, express or implied, including warranties of merchantability, fitness for a particular purpose and non-infringement, and does not warrant that the Software will operate without interruption or error.

7. Limitation of Liability
To the extent permitted by applicable law, the Provider shall not be liable for any indirect, incidental, special or consequential damages, or for any loss of data, profits or business, arising out of the use of or the inability to use the Software, even if the Provider has been advised of the possibility of such damages.

8. Governing Law
This Agreement is governed by the laws of Japan. Any dispute arising out of or in connection with this Agreement shall be submitted to the exclusive jurisdiction of the Tokyo District Court as the court of first instance.


================================================================================


Orvane Center 使用許諾契約書

Orvane Center（以下「本ソフトウェア」といいます。）をご使用になる前に、本使用許諾契約書（以下「本契約」といいます。）の条項をよくお読みください。本ソフトウェアは、Orvane Center 開発者（以下「提供者」といいます。）が提供するものです。

本ソフトウェアをインストール、複製またはその他の方法で使用した時点で、お客様は本契約に同意したものとみなされます。本契約に同意されない場合は、直ちに本ソフトウェアの使用を中止し、お客様が保有するすべての複製物を破棄してください。

本ソフトウェアは、Orvane Center のコンピュータプログラム、ならびにマニュアル、設定例その他の文書などの付属ファイル一式で構成されます。

1. 本ソフトウェアに関する権利
本ソフトウェアは使用を許諾されるものであり、販売されるものではありません。本ソフトウェアおよびその複製物に関する著作権その他の知的財産権を含む一切の権利は、提供者に帰属します。お客様には、本契約が認める範囲で本ソフトウェアを使用する権利のみが付与されます。

2. リバースエンジニアリングの禁止
お客様は、本ソフトウェアのソースコードまたは内部構造を知る目的で、本ソフトウェアのリバースエンジニアリング、逆コンパイル、逆アセンブルその他の解析を行ってはなりません。ただし、適用法令がこの制限にかかわらず明示的に認める範囲を除きます。

3. 賃貸およびホスティングの禁止
お客様は、本ソフトウェアを賃貸、リースまたは貸与してはならず、また第三者に対する商用のホスティング、タイムシェアリングまたはサービスビューローの提供に本ソフトウェアを使用してはなりません。

4. 再販売の禁止
お客様は、提供者の事前の書面による同意なく、本ソフトウェアまたはそれに関する権利を第三者に販売、再販売、再許諾、頒布その他の方法で譲渡してはなりません。

5. 契約の終了
本契約は、終了するまで有効に存続します。お客様が本契約のいずれかの条項に違反した場合、本契約は自動的に終了します。本契約が終了したときは、お客様は本ソフトウェアの使用を中止し、保有するすべての複製物を破棄しなければなりません。

6. 保証の制限
本ソフトウェアは「現状のまま」提供されます。提供者は、適用法令が認める範囲において、商品性、特定目的への適合性および第三者の権利の非侵害を含め、明示または黙示を問わずいかなる保証も行わず、本ソフトウェアが中断なくまたは誤りなく動作することも保証しません。

7. 責任の制限
提供者は、適用法令が認める範囲において、本ソフトウェアの使用または使用不能から生じる間接損害、付随的損害、特別損害もしくは結果的損害、またはデータ、利益もしくは事業の損失について、その可能性を知らされていた場合であっても、一切の責任を負いません。

8. 準拠法
本契約は日本法に準拠します。本契約に起因または関連して生じる一切の紛争については、東京地方裁判所を第一審の専属的合意管轄裁判所とします。
)EULA";
// clang-format on

}  // namespace orvane::utility::handlers
