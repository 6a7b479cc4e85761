import { FournisseurKelo } from './contexte/ContexteKelo.jsx';
import { GardeAffichage } from './composants/GardeAffichage.jsx';
import { Racine } from './ecrans/Racine.jsx';

export function App() {
  return (
    <FournisseurKelo>
      <GardeAffichage>
        <Racine />
      </GardeAffichage>
    </FournisseurKelo>
  );
}
