// Placeholder until the view is written.
export function Insights() {
  return <section class="view"><h1>Insights</h1></section>;
}
