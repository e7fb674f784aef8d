// Placeholder until the view is written.
export function BattleDetail() {
  return <section class="view"><h1>BattleDetail</h1></section>;
}
