// Placeholder until the view is written.
export function Onboarding() {
  return <section class="view"><h1>Onboarding</h1></section>;
}
